/*
 * Builds the text the user reads when an upload request is refused. Each public function passes a
 * reason and an instruction to say(), which adds "Nothing was written" in front of them. When an
 * earlier upload is still running, say() also names that upload's firmware, asks the user not to
 * disconnect, and defers the instruction until that upload ends. misfit() reports only the first
 * problem it finds with the image and prop it is given.
 */
#include "props/UploadRefusal.h"

namespace UploadRefusal
{
    namespace
    {
        juce::String propName (const Prop& prop)
        {
            // The connect screen lists each prop by this ID.
            return "the prop with hardware ID " + prop.serialNumber;
        }

        juce::String others (int count)
        {
            // With no other misfits the text is empty, so the sentence ends at the prop itself;
            // for example, 1 gives "\n1 other prop does not fit either." and 2 gives "\n2 other
            // props do not fit either."
            if (count <= 0)
                return {};
            return "\n" + juce::String (count) + (count == 1 ? " other prop does not fit either." : " other props do not fit either.");
        }

        // The plural "those props" matches the sentence added by others() whenever more props
        // misfit.
        juce::String unplugOrChoose (int othersThatMisfit)
        {
            return juce::String ("Go back and unplug ") + (othersThatMisfit > 0 ? "those props" : "that prop")
                   + " or choose another firmware.";
        }

        /** why: what is wrong, ending in a full stop; whatToDo: a sentence that begins
            "Go back". With an upload under way, "Nothing was written" alone would be
            false, and going back to unplug a prop would cut that upload short. */
        juce::String say (const juce::String& why, const juce::String& whatToDo, const UnderWay& underWay)
        {
            // Example: say ("no prop is connected.", "Go back and connect your props.", {}) gives
            // "Nothing was written: no prop is connected.\nGo back and connect your props."
            if (! underWay.running)
                return "Nothing was written: " + why + "\n" + whatToDo;

            // The instruction comes after "Once it has ended, ", so only its first letter is
            // lowered, turning "Go back …" into "go back …".
            return "Nothing was written by this request: " + why
                   + "\nThe upload of the firmware " + underWay.firmwareName + ", started earlier, goes on: do not disconnect until complete."
                   + "\nOnce it has ended, " + whatToDo.substring (0, 1).toLowerCase() + whatToDo.substring (1);
        }
    }

    juce::String noProps()
    {
        // Without props no upload can be under way.
        return say ("no prop is connected.", "Go back and connect your props.", {});
    }

    juce::String noFirmware (const UnderWay& underWay)
    {
        return say ("no firmware is chosen.", "Go back and choose a firmware.", underWay);
    }

    juce::String revisionName (int hwRev)
    {
        const auto name = Firmware::getHwRevName (hwRev);
        // getHwRevName's "unknown" is replaced by the number, so the user can tell revisions
        // apart; for example, 10 becomes "0xA".
        return name == "unknown" ? "0x" + juce::String::toHexString (hwRev).toUpperCase() : name;
    }

    juce::String misfit (const Firmware& firmware, const Prop& prop, int othersThatMisfit, const UnderWay& underWay)
    {
        const auto image = "the firmware " + firmware.name;

        // The checks run in a fixed order (no data, wrong prop type, no reported revision, wrong
        // revision), and the first one that holds is the one reported.
        if (firmware.data.isEmpty())
            return say (image + " holds no data.", "Go back and choose another firmware.", underWay);

        if (! prop.acceptsImage (firmware.data, firmware.propType))
        {
            // The prop type is clamped into the name table's range, so any value of propType picks
            // a name.
            const auto type = propTypeDisplayNames[juce::jlimit (0, numPropTypes - 1, prop.propType)];
            return say (image + " is not made for " + type + " props such as " + propName (prop) + "." + others (othersThatMisfit),
                        unplugOrChoose (othersThatMisfit), underWay);
        }

        // A prop with revision 0 fits no revision-specific image, so the advice is to replug it
        // rather than choose another firmware.
        if (prop.hwRev == 0)
            return say (propName (prop) + " did not report its hardware revision." + others (othersThatMisfit),
                        "Go back and unplug that prop, then plug it in again or leave it out.", underWay);

        return say (image + " is not made for hardware revision " + revisionName (prop.hwRev) + " of " + propName (prop) + "."
                        + others (othersThatMisfit),
                    unplugOrChoose (othersThatMisfit), underWay);
    }
}
