#include "app/CommandLine.h"

namespace pump {

CommandLine parseCommandLine(const QStringList&, const QProcessEnvironment& environment)
{
    CommandLine cl;
    cl.settings.environment = environment;
    return cl;
}

} // namespace pump
