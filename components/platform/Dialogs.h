// Message boxes and the About box requested by the library. They go to
// replaceable handlers: standard error by default, Qt dialogs once the Qt
// integration installs its own. Called from any thread; the handler decides
// where the box is shown.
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

// The About box of a component: its title (class name without the leading
// "T") and its version text (empty when it has none).
using TAboutBoxHandler = std::function<void(const std::string &AName, const std::string &AVersion)>;

void ShowAboutBoxOf(const std::string &AName, const std::string &AVersion);
// Returns the previous handler; an empty handler restores the default.
TAboutBoxHandler SetAboutBoxHandler(TAboutBoxHandler AHandler);

} // namespace ostrelix
