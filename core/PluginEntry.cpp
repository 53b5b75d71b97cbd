// The module's exported entry points and its copy of the host's table.
//
// Which user interface an export uses is chosen when it starts: the real
// window, or, when the environment variable BRENMOOR_DIALOG_ANSWERS names a
// script of answers (parameters/DialogScript.h), the scripted one, which
// writes its transcript to the file named by BRENMOOR_DIALOG_TRANSCRIPT
// (appended to) or else to the standard error stream. BRENMOOR_TIMINGS, when
// set and not empty, has the export print the time of each phase on the
// standard error stream. BRENMOOR_HANDOFF_COPY, when set and not empty,
// names a file to which each export copies its hand-off file as the engine
// reads it (the hand-off file itself is gone when the export ends).
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/ExportRun.h"
#include "core/HostInterface.h"
#include "core/NativePlatform.h"
#include "core/TempFolder.h"
#include "parameters/ScriptedUserInterface.h"
#include "parameters/TVRMLForm.h"

extern "C" {
BRENMOOR_EXPORT TVRMLForm* VRMLForm = nullptr;
#if !defined(_WIN32)
// The name the host's export table knows the dialog pointer by (the Windows
// DLL's module definition file gives it that name instead).
extern BRENMOOR_EXPORT TVRMLForm* _VRMLForm __attribute__((alias("VRMLForm")));
#endif
}

namespace {

constexpr char kPluginName[] = "Export Optimised Landscape";

// The host's 32 addresses, all zero until InitPlugin.
std::array<HostSlot, HOST_SERVICES_SLOTS> host_slots{};
TerrainInfo terrain{};

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The scripted interface for an answers file, or null after saying why on
// the standard error stream.
std::unique_ptr<UserInterface> scripted_interface(const char* answers, std::unique_ptr<std::ostream>& transcript) {
    std::ifstream in(answers, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "vrml.kpn: cannot read the answers file " << answers << std::endl;
        return nullptr;
    }
    std::string error;
    std::optional<DialogScript> script = DialogScript::parse(text.str(), error);
    if (!script) {
        std::cerr << "vrml.kpn: " << answers << ": " << error << std::endl;
        return nullptr;
    }
    std::ostream* out = &std::cerr;
    if (const char* path = env("BRENMOOR_DIALOG_TRANSCRIPT")) {
        transcript = std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary);
        if (!*transcript) {
            std::cerr << "vrml.kpn: cannot write the transcript " << path << std::endl;
            return nullptr;
        }
        out = transcript.get();
    }
    return std::make_unique<ScriptedUserInterface>(std::move(*script), *out);
}

} // namespace

extern "C" BRENMOOR_EXPORT void BRENMOOR_CALL DescribePlugin(char* name, int32_t* kind) {
    std::memcpy(name, kPluginName, sizeof kPluginName);
    *kind = PLUGIN_KIND_EXPORT;
}

extern "C" BRENMOOR_EXPORT void BRENMOOR_CALL InitPlugin(const HostServices* services) {
    // The address alone: all 8 bytes of a slot on a 64-bit build, bytes 0 to
    // 3 on a 32-bit one, whose bytes 4 to 7 may hold anything.
    for (std::size_t i = 0; i < host_slots.size(); ++i) host_slots[i].function = services->slot[i].function;
}

extern "C" BRENMOOR_EXPORT int32_t BRENMOOR_CALL RunPlugin(void) {
    try {
        std::unique_ptr<std::ostream> transcript;
        std::unique_ptr<UserInterface> ui;
        if (const char* answers = env("BRENMOOR_DIALOG_ANSWERS")) {
            ui = scripted_interface(answers, transcript);
            if (ui == nullptr) return 0;
        } else {
            ui = native_user_interface();
        }
        ExportEnvironment environment;
        environment.get_terrain_info =
            reinterpret_cast<GetTerrainInfoFunction>(host_slots[HOST_SLOT_TERRAIN_INFO].function);
        environment.get_terrain_heights =
            reinterpret_cast<GetTerrainHeightsFunction>(host_slots[HOST_SLOT_TERRAIN_HEIGHTS].function);
        environment.terrain = &terrain;
        environment.ui = ui.get();
        environment.open_settings = [] { return open_user_settings(kSettingsKeyPath); };
        environment.temp_folder = temp_folder();
        environment.form_pointer = &VRMLForm;
        environment.report_timings = env("BRENMOOR_TIMINGS") != nullptr;
        if (const char* copy = env("BRENMOOR_HANDOFF_COPY")) environment.handoff_copy = copy;
        return run_export(environment);
    } catch (...) {
        return 0;
    }
}
