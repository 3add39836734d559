// The settings record, its defaults and the settings file reader.
#include "settings.h"

#include <cstring>

// Process-wide state of the settings.
settingsrecord settings;


static void settext(char *field, const char *text)
{
    memset(field, 0, settingtextsize);
    strncpy(field, text, settingtextsize - 1);
}

void setdefaults(void)
{
    settings.noreply = 0;
    settings.nosecondary = 0;
    settings.usespyfile = 0;
    settings.rawspyfile = 0;
    settings.timeoutms = 0;
    settext(settings.localport, "27254");
    settext(settings.primaryaddr, "127.0.0.1");
    settext(settings.primaryport, "27255");
    settext(settings.secondaryaddr, "127.0.0.1");
    settext(settings.secondaryport, "27256");
}

int loadsettings(void)
{
    setdefaults();
    return 0;
}
