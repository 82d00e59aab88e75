#include "ui/UploadScreen.h"
#include "firmware/FirmwareManager.h"

UploadScreen::UploadScreen()
    : AppScreen ("Upload", 3)
{
    if (auto* manager = PropManager::getInstance())
        manager->notifier.addListener (this);
}

UploadScreen::~UploadScreen()
{
    if (auto* manager = PropManager::getInstanceWithoutCreating())
        manager->notifier.removeListener (this);
}

void UploadScreen::screenActivated()
{
    progress = 0.0f;
    refused = false;
    uploadGoesOn = false;

    juce::String name;
    if (auto* catalogue = FirmwareManager::getInstanceWithoutCreating())
        if (auto next = catalogue->getFirmwareForNextUpload())
            name = next->name;

    status = "updating with " + name + "\n- do not disconnect until complete -";

    if (auto* manager = PropManager::getInstanceWithoutCreating())
        manager->uploadToAll();
}

void UploadScreen::newMessage (const PropManager::PropManagerEvent& event)
{
    if (event.type == PropManager::PropManagerEvent::uploadProgress)
    {
        numFailed = event.numFailed;
        numSucceeded = event.numSucceeded;
        // Whatever a record carries, the percentage and the bar stay within their range.
        progress = Prop::clampProgress (event.progress);
        repaint();
    }
    else if (event.type == PropManager::PropManagerEvent::uploadsFinished)
    {
        numFailed = event.numFailed;
        numSucceeded = event.numSucceeded;
        // An upload that went on past a refusal has its own outcome now.
        refused = false;
        uploadGoesOn = false;

        if (numFailed > 0)
        {
            status = "There were errors during uploading.\nPlease unplug, plug again your prop and try uploading again.";
            repaint();
        }
        else
        {
            notifyScreenFinished();
        }
    }
    else if (event.type == PropManager::PropManagerEvent::uploadRefused)
    {
        // Nothing was written by this request, so no prop failed and re-plugging would
        // not help: the reason says what is wrong in place of the advice to re-plug.
        // An upload started earlier may go on; its records follow at once.
        refused = true;
        uploadGoesOn = event.uploadGoesOn;
        status = event.reason;
        progress = 0.0f;
        numSucceeded = 0;
        numFailed = 0;
        repaint();
    }
}

juce::String UploadScreen::buildText() const
{
    if (refused && ! uploadGoesOn)
        return status;

    return status + "\nprogression : " + juce::String ((int) (progress * 100.0f)) + "%, "
           + juce::String (numSucceeded) + " success, " + juce::String (numFailed) + " errored";
}

juce::Colour UploadScreen::getBarColour() const
{
    if (numFailed <= 0)
        return juce::Colour (0xff32cd32);

    return progress < 1.0f ? juce::Colour (0xffffa500) : juce::Colour (0xffff4500);
}

int UploadScreen::getBarWidth() const
{
    return (int) (progress * 300.0f);
}

void UploadScreen::paint (juce::Graphics& g)
{
    const int x = (getWidth() - 300) / 2;
    const int y = (getHeight() - 40) / 2;

    g.setColour (juce::Colour (0xffd3d3d3));

    if (refused && ! uploadGoesOn)
    {
        // A longer text, and no bar: there is no progress to show. It gets the room
        // of the text and the bar together, and more width.
        g.drawFittedText (buildText(), x - 100, y - 80, 500, 100, juce::Justification::centred, 6, 0.7f);
        return;
    }

    // A refusal stands above the progress of an upload that goes on: it gets all the
    // room above the bar, and more width.
    if (refused)
        g.drawFittedText (buildText(), x - 100, y - 130, 500, 120, juce::Justification::centred, 8, 0.7f);
    else
        g.drawFittedText (buildText(), x, y - 60, 300, 40, juce::Justification::centred, 5, 0.0f);

    g.fillRoundedRectangle ((float) x, (float) y, 300.0f, 20.0f, 2.0f);

    g.setColour (getBarColour());
    g.fillRoundedRectangle ((float) x, (float) y, (float) getBarWidth(), 20.0f, 2.0f);
}
