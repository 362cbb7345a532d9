#pragma once
// The desktop of the command surface: the three desktop commands' bodies over the
// application handle.
#include <memory>

#include "commands/desktop.hpp"
#include "desktop/app_handle.hpp"

namespace velmor::desktop {

std::shared_ptr<commands::Desktop> command_desktop(std::shared_ptr<AppHandle> app);

}  // namespace velmor::desktop
