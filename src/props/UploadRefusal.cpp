#include "props/UploadRefusal.h"

namespace UploadRefusal
{
    namespace
    {
        const juce::String nothingWritten = "Nothing was written: ";

        juce::String propName (const Prop& prop)
        {
            // The connect screen lists each prop by this ID.
            return "the prop with hardware ID " + prop.serialNumber;
        }

        juce::String others (int count)
        {
            if (count <= 0)
                return {};
            return "\n" + juce::String (count) + (count == 1 ? " other prop does not fit either." : " other props do not fit either.");
        }

        juce::String unplugOrChoose (int othersThatMisfit)
        {
            return juce::String ("\nGo back and unplug ") + (othersThatMisfit > 0 ? "those props" : "that prop")
                   + " or choose another firmware.";
        }
    }

    juce::String noProps()
    {
        return nothingWritten + "no prop is connected.\nGo back and connect your props.";
    }

    juce::String noFirmware()
    {
        return nothingWritten + "no firmware is chosen.\nGo back and choose a firmware.";
    }

    juce::String revisionName (int hwRev)
    {
        const auto name = Firmware::getHwRevName (hwRev);
        return name == "unknown" ? "0x" + juce::String::toHexString (hwRev).toUpperCase() : name;
    }

    juce::String misfit (const Firmware& firmware, const Prop& prop, int othersThatMisfit)
    {
        const auto image = "the firmware " + firmware.name;

        if (firmware.data.isEmpty())
            return nothingWritten + image + " holds no data.\nGo back and choose another firmware.";

        if (! prop.acceptsImage (firmware.data, firmware.propType))
        {
            const auto type = propTypeDisplayNames[juce::jlimit (0, numPropTypes - 1, prop.propType)];
            return nothingWritten + image + " is not made for " + type + " props such as " + propName (prop) + "."
                   + others (othersThatMisfit) + unplugOrChoose (othersThatMisfit);
        }

        if (prop.hwRev == 0)
            return nothingWritten + propName (prop) + " did not report its hardware revision." + others (othersThatMisfit)
                   + "\nGo back and unplug that prop, then plug it in again or leave it out.";

        return nothingWritten + image + " is not made for hardware revision " + revisionName (prop.hwRev) + " of "
               + propName (prop) + "." + others (othersThatMisfit) + unplugOrChoose (othersThatMisfit);
    }
}
