#include "app/Headless.h"

namespace pump {

int runHeadless(const FormValues&, const BrokerSettings&) { return 1; }

} // namespace pump
