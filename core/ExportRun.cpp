#include "core/ExportRun.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <new>
#include <optional>

#include "core/HandOffFile.h"
#include "core/SystemProblem.h"
#include "parameters/FloatText.h"
#include "parameters/TVRMLForm.h"
#include "plugin/Job.h"
#include "plugin/MessageBox.h"
#include "plugin/heightfield/HandOff.h"
#include "plugin/output/Output.h"

namespace {

// The seven settings with their defaults.
struct Parameters {
    int tolerance = 10;
    int polygons = 500;
    TColor background = 0;
    float vert_scaling = 1.0f;
    float horz_scaling = 30.0f;
    std::string texture = "texture.jpg";
    std::string output;
};

// A stored scale, held as a 32-bit float as the dialog shows it and the job
// receives it. A value that the dialog would show as a text its own close
// check refuses reads as the default: otherwise OK would be refused for a
// value the user never typed. Such are NaN, the infinities and doubles beyond
// the range of a float, which the narrowing would make infinite.
float stored_scale(const SettingsStore& store, const char* key, float default_value) {
    const double stored = store.read_float(kSettingsSection, key, default_value);
    // FLT_MAX plus half its last step: from there on (and for NaN) the
    // nearest float is infinite, and the conversion is not defined.
    constexpr double kBeyondFloat = 0x1.ffffffp127;
    if (!(std::fabs(stored) < kBeyondFloat)) return default_value;
    const float narrowed = static_cast<float>(stored);
    return scale_from_text(FloatToStr(static_cast<double>(narrowed))) ? narrowed : default_value;
}

Parameters read_parameters(const SettingsStore* store) {
    Parameters p;
    if (store == nullptr) return p;
    const char* s = kSettingsSection;
    p.tolerance = store->read_integer(s, "Tolerance", p.tolerance);
    p.polygons = store->read_integer(s, "Polygons", p.polygons);
    p.background = static_cast<TColor>(store->read_integer(s, "BackgroundColor", static_cast<int>(p.background)));
    p.vert_scaling = stored_scale(*store, "VertScaling", p.vert_scaling);
    p.horz_scaling = stored_scale(*store, "HorzScaling", p.horz_scaling);
    p.texture = store->read_string(s, "VRMLOverlayFile", p.texture);
    p.output = store->read_string(s, "OutputFile", p.output);
    return p;
}

void write_parameters(SettingsStore& store, const Parameters& p) {
    const char* s = kSettingsSection;
    store.write_integer(s, "Tolerance", p.tolerance);
    store.write_integer(s, "Polygons", p.polygons);
    store.write_float(s, "VertScaling", static_cast<double>(p.vert_scaling));
    store.write_float(s, "HorzScaling", static_cast<double>(p.horz_scaling));
    store.write_integer(s, "BackgroundColor", static_cast<int>(p.background));
    store.write_string(s, "VRMLOverlayFile", p.texture);
    store.write_string(s, "OutputFile", p.output);
}

void fill_form(TVRMLForm& form, const Parameters& p) {
    form.ToleranceSpinEdit.Value = p.tolerance;
    form.PolygonsSpinEdit.Value = p.polygons;
    form.VertScalingEdit.Text = FloatToStr(static_cast<double>(p.vert_scaling));
    form.HorzScalingEdit.Text = FloatToStr(static_cast<double>(p.horz_scaling));
    form.BackgroundShape.BrushColor = p.background;
    form.OutputFileEdit.Text = p.output;
    form.VRMLOverlayFileEdit.Text = p.texture;
}

// Why the host's elevation range cannot be handed over.
std::string range_message(double min_elevation, double max_elevation) {
    std::string text = "The terrain's height range cannot be exported: the lowest height is " +
                       FloatToStr(min_elevation) + " and the highest " + FloatToStr(max_elevation);
    if (!std::isfinite(min_elevation) || !std::isfinite(max_elevation)) return text + ".";
    if (max_elevation < min_elevation) return text + ", more than 1000 below the lowest.";
    return text + ", more than 2147482647 apart.";
}

// Why one of the host's heights cannot be handed over.
std::string height_message(const float* heights, std::size_t index, int width, double min_elevation) {
    const double h = static_cast<double>(heights[index]);
    const std::size_t columns = static_cast<std::size_t>(width);
    std::string text = "The terrain's height at column " + std::to_string(index % columns) + ", row " +
                       std::to_string(index / columns) + " cannot be exported: it is " + FloatToStr(h);
    if (std::isnan(h)) return text + ".";
    return text + ", more than 2147483647 from the lowest height, " + FloatToStr(min_elevation) + ".";
}

// The hand-off file's bytes as the job will read them, for a look at them
// after the export; a copy that fails is only noted.
void copy_handoff(HandOffFile& handoff, const std::string& path) {
    std::ofstream copy(path, std::ios::out | std::ios::binary | std::ios::trunc);
    copy << handoff.input().rdbuf();
    copy.close();
    if (!copy) std::fprintf(stderr, "vrml.kpn: cannot copy the hand-off file to %s\n", path.c_str());
}

// Wall time of the phases, printed only when asked for.
class PhaseClock {
public:
    explicit PhaseClock(bool enabled) : enabled_(enabled) {}
    void start() { t0_ = std::chrono::steady_clock::now(); }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    void report(const char* phase, double s, std::int64_t samples = 0) const {
        if (!enabled_) return;
        if (samples > 0) {
            std::fprintf(stderr, "timing %s %.3f s (%.2f ns per sample)\n", phase, s, s * 1e9 / static_cast<double>(samples));
        } else {
            std::fprintf(stderr, "timing %s %.3f s\n", phase, s);
        }
        std::fflush(stderr);
    }

private:
    bool enabled_;
    std::chrono::steady_clock::time_point t0_{};
};

class Run {
public:
    explicit Run(const ExportEnvironment& env) : env_(env), ui_(*env.ui), clock_(env.report_timings) {}

    ~Run() { destroy_form(); }

    int go() {
        Parameters p;
        {
            const std::unique_ptr<SettingsStore> store = env_.open_settings ? env_.open_settings() : nullptr;
            p = read_parameters(store.get());
        }
        form_ = std::make_unique<TVRMLForm>(ui_);
        if (env_.form_pointer != nullptr) *env_.form_pointer = form_.get();
        fill_form(*form_, p);
        if (ui_.show_modal(*form_) != ModalResult::OK) return 0;

        p.tolerance = form_->ToleranceSpinEdit.Value;
        p.polygons = form_->PolygonsSpinEdit.Value;
        const std::optional<float> vert = scale_from_text(form_->VertScalingEdit.Text);
        const std::optional<float> horz = scale_from_text(form_->HorzScalingEdit.Text);
        if (!vert || !horz) {
            ui_.show_message(kBadScaleMessage);
            return 0;
        }
        p.vert_scaling = *vert;
        p.horz_scaling = *horz;
        p.output = form_->OutputFileEdit.Text;
        p.background = form_->BackgroundShape.BrushColor;
        p.texture = form_->VRMLOverlayFileEdit.Text;
        if (p.output.empty()) {
            ui_.show_message(kNoOutputFileMessage);
            return 0;
        }
        destroy_form();

        env_.get_terrain_info(0, env_.terrain);
        ui_.set_cursor(ScreenCursor::Hourglass);
        int result = 0;
        // Whatever fails (the host, the engine, memory), the host sees only
        // the result; the user is told.
        try {
            result = process(p);
        } catch (const std::bad_alloc&) {
            fail_quietly("There is not enough memory to export the terrain.");
        } catch (const std::exception& e) {
            fail_quietly(std::string("The export failed: ") + e.what());
        } catch (...) {
            fail_quietly("The export failed.");
        }
        ui_.set_cursor(ScreenCursor::Default);
        return result;
    }

private:
    void fail(const std::string& text) { ui_.message_box(text, kMessageCaption, BoxButtons::OK); }

    // The same from a handler of a failure: a message box that fails in turn
    // (out of memory again) must not throw on.
    void fail_quietly(const std::string& text) noexcept {
        try {
            fail(text);
        } catch (...) {
        }
    }

    int process(const Parameters& p) {
        const TerrainInfo& info = *env_.terrain;
        const std::int64_t width = info.Width;
        const std::int64_t height = info.Height;
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        if (width < 2 || height < 2) {
            fail("The terrain of " + size + " points is too small to export: it needs at least 2 x 2.");
            return 0;
        }
        // The host counts samples in a 32-bit integer, the job its points in
        // an int.
        const std::int64_t count = width * height;
        if (count > INT32_MAX) {
            fail("The terrain of " + size + " points is too large to export.");
            return 0;
        }
        // On a 32-bit build the bytes of a large grid exceed the address
        // space: an allocation that cannot succeed, not one to attempt.
        std::unique_ptr<float[]> heights;
        if (static_cast<std::uint64_t>(count) <= SIZE_MAX / sizeof(float))
            heights.reset(new (std::nothrow) float[static_cast<std::size_t>(count)]);
        if (heights == nullptr) {
            fail("There is not enough memory for the heights of the " + size + " terrain.");
            return 0;
        }
        env_.get_terrain_heights(0, static_cast<std::int32_t>(count), heights.get());
        const double max_elevation = info.MaxElevation;
        const double min_elevation = info.MinElevation;

        // Checked before any file is made: the hand-off file holds whole
        // numbers of a signed int's range (the grey value, and each height
        // less the lowest, rounded up).
        clock_.start();
        if (!handoff_grey_value(min_elevation, max_elevation)) {
            fail(range_message(min_elevation, max_elevation));
            return 0;
        }
        if (const std::optional<std::size_t> bad =
                first_height_without_integer(heights.get(), static_cast<std::size_t>(count), min_elevation)) {
            fail(height_message(heights.get(), *bad, info.Width, min_elevation));
            return 0;
        }

        std::string problem;
        // Removed when it goes: once the job has read it, or on any failure.
        std::unique_ptr<HandOffFile> handoff = HandOffFile::create(env_.temp_folder, problem);
        if (handoff == nullptr) {
            fail("Unable to create a file for the terrain in the temporary folder " + env_.temp_folder + " (" +
                 problem + ").");
            return 0;
        }
        if (!write_handoff_pgm(handoff->output(), heights.get(), info.Width, info.Height, min_elevation,
                               max_elevation) ||
            !handoff->flush_output()) {
            fail("Unable to write the terrain to the file " + handoff->path() + " (" + handoff->problem() + ").");
            return 0;
        }
        clock_.report("handoff-write", clock_.seconds(), count);
        if (env_.handoff_written) env_.handoff_written(handoff->path());
        if (!env_.handoff_copy.empty()) copy_handoff(*handoff, env_.handoff_copy);
        // The job reads the heights back from the file; the buffer is done.
        heights.reset();

        clock_.start();
        init_job(p.polygons, handoff->input(), static_cast<double>(p.tolerance), static_cast<double>(p.vert_scaling),
                 static_cast<double>(p.horz_scaling));
        handoff.reset();
        clock_.report("handoff-read", clock_.seconds(), count);
        // init_job has shown "Unable to load height field" itself.
        if (job.height_map == nullptr || job.triangulation == nullptr) return 0;

        clock_.start();
        refine_to_goal();
        clock_.report("refine", clock_.seconds());

        clock_.start();
        std::string writer_failure;
        int file_error = 0;
        const bool written = write_output(p.output.c_str(), p.texture.c_str(), p.background,
                                          output_format_for(p.output.c_str()), nullptr, &writer_failure, &file_error);
        clock_.report("output", clock_.seconds());
        if (!written) {
            // The cause, where there is one, tells the user what to mend: a
            // full disk, a folder closed to them, one that has gone.
            std::string cause = writer_failure;
            if (cause.empty() && file_error != 0) cause = system_problem(file_error);
            fail("Unable to write the output file " + p.output + (cause.empty() ? "" : " (" + cause + ")") + ".");
            return 0;
        }

        const std::unique_ptr<SettingsStore> store = env_.open_settings ? env_.open_settings() : nullptr;
        if (store != nullptr) write_parameters(*store, p);
        if (store == nullptr || !store->save()) {
            // The output is there; only the parameters will not be offered
            // again next time. The cause, where the store knows it, tells
            // the user what to mend (a settings file that was left alone).
            const std::string cause = store != nullptr ? store->save_problem() : std::string();
            fail("The export is done, but its settings could not be saved for the next export" +
                 (cause.empty() ? std::string() : ": " + cause) + ".");
        }
        return 1;
    }

    void destroy_form() {
        if (env_.form_pointer != nullptr && *env_.form_pointer == form_.get()) *env_.form_pointer = nullptr;
        form_.reset();
    }

    const ExportEnvironment& env_;
    UserInterface& ui_;
    PhaseClock clock_;
    std::unique_ptr<TVRMLForm> form_;
};

} // namespace

int run_export(const ExportEnvironment& env) {
    // The engine's messages ("Unable to load height field") go to the same
    // message boxes while the run lasts.
    UserInterface& ui = *env.ui;
    set_message_box_handler([&ui](std::string_view text, std::string_view caption, MessageButtons buttons) {
        const BoxAnswer a =
            ui.message_box(text, caption, buttons == MessageButtons::OK ? BoxButtons::OK : BoxButtons::OKCancel);
        return a == BoxAnswer::OK ? MessageAnswer::OK : MessageAnswer::Cancel;
    });
    int result = 0;
    try {
        Run run(env);
        result = run.go();
    } catch (...) {
        result = 0;
    }
    set_message_box_handler(nullptr);
    return result;
}
