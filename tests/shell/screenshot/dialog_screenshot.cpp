// Writes a picture of the parameter dialog as the FLTK view draws it: loads
// the module, opens the dialog with the default values (an empty settings
// store in a temporary home), captures the window with ImageMagick's import
// and cancels. Run under a virtual display:
//
//   xvfb-run -a dialog_screenshot <vrml.kpn> <picture.png>
#include <FL/x.H>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/window/FltkDriver.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: dialog_screenshot <vrml.kpn> <picture.png>\n");
        return 1;
    }
    namespace fs = std::filesystem;
    const fs::path home = fs::temp_directory_path() / ("dialog-screenshot-" + std::to_string(::getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("BRENMOOR_DIALOG_ANSWERS");

    LoadedPlugin plugin = load_plugin(argv[1]);
    if (plugin.run == nullptr) return 1;
    const HostServices table = serving_table();
    plugin.init(&table);

    int status = -1;
    TimeoutSteps steps;
    Fl_Window* dialog = nullptr;
    steps.wait("the dialog", [&] { return (dialog = find_window("Polygon Optimization Parameters")) != nullptr; });
    steps.wait("the dialog drawn", [&] { return dialog->damage() == 0; });
    steps.act("capture it, then cancel", [&] {
        Fl::flush();
        XSync(fl_display, False);
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(fl_xid(dialog)));
        const std::string command = std::string("import -window ") + id + " '" + argv[2] + "'";
        status = std::system(command.c_str());
        Fl_Widget* cancel = find_labelled(dialog, "Cancel");
        if (cancel != nullptr) cancel->do_callback();
    });
    steps.start(0.1, 20.0);
    plugin.run();
    fs::remove_all(home);
    if (steps.timed_out() || status != 0) {
        std::fprintf(stderr, "dialog_screenshot: no picture (%s)\n",
                     steps.timed_out() ? ("gave up waiting for " + steps.waiting_for()).c_str() : "import failed");
        return 1;
    }
    std::printf("%s\n", argv[2]);
    return 0;
}
