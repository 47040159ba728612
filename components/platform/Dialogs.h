// Message boxes requested by the library. They go to a replaceable handler:
// standard error by default, a Qt dialog once the Qt integration installs one.
// Called from any thread; the handler decides where the box is shown.
#pragma once

#include <functional>
#include <string>

namespace ostrelix {

enum class TMsgIcon { None, Information, Warning, Error, Question };

using TMessageBoxHandler =
    std::function<void(const std::string &AText, const std::string &ACaption, TMsgIcon AIcon)>;

void ShowMessageBox(const std::string &AText, const std::string &ACaption,
                    TMsgIcon AIcon = TMsgIcon::Information);
// Returns the previous handler; an empty handler restores the default.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler AHandler);

} // namespace ostrelix
