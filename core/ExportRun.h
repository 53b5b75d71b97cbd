// One export, from the remembered parameters through the dialog, the host's
// terrain and the engine to the output file and the parameters saved for the
// next export.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/HostInterface.h"
#include "core/SettingsStore.h"
#include "core/UserInterface.h"

inline constexpr const char* kSettingsKeyPath = "software\\Orvalin\\Brenmoor";
inline constexpr const char* kSettingsSection = "TesselationPlugin";
inline constexpr const char* kMessageCaption = "Tesselation Plugin";

struct ExportEnvironment {
    GetTerrainInfoFunction get_terrain_info = nullptr;
    GetTerrainHeightsFunction get_terrain_heights = nullptr;
    TerrainInfo* terrain = nullptr; // filled by get_terrain_info; outlives the run
    UserInterface* ui = nullptr;
    // Opens the settings store; may return null (no store: defaults are read
    // and saving fails).
    std::function<std::unique_ptr<SettingsStore>()> open_settings;
    std::string temp_folder; // ends with the path separator: '/', or a backslash on Windows
    // The dialog of the run, while it exists (the module's exported pointer).
    TVRMLForm** form_pointer = nullptr;
    bool report_timings = false; // phase times on the standard error stream
    // When not empty, a copy of the hand-off file, read back as the job
    // reads it, is written to this path (the hand-off file itself is
    // removed before the export ends).
    std::string handoff_copy;
    // Called with the hand-off file's name once it is written, before the
    // job reads it; for tests that spoil the file in between.
    std::function<void(const std::string& path)> handoff_written;
};

// 1 when the output file was written, 0 when the user cancelled or the export
// failed (after one message saying why). Nothing escapes: every exception is
// caught here; one raised after the dialog closed with OK is reported as a
// failure of the export.
int run_export(const ExportEnvironment& env);
