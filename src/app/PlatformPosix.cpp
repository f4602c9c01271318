#include "app/Platform.h"

namespace pump::platform {

void onTerminationRequest(std::function<void()>) {}
void prepareConsole() {}

} // namespace pump::platform
