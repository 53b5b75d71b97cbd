// Driving the plug-in's real window from inside its own process: a host that
// loads the module, and steps that FLTK timeouts run while the plug-in's
// modal loops (the dialog, the choosers, the message boxes) wait for the
// user. FLTK is one shared library, so the timeouts added here fire in the
// module's loops.
#pragma once

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/HostInterface.h"

struct LoadedPlugin {
    void* module = nullptr;
    DescribePluginFunction describe = nullptr;
    InitPluginFunction init = nullptr;
    RunPluginFunction run = nullptr;
};

inline LoadedPlugin load_plugin(const char* path) {
    LoadedPlugin p;
    p.module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (p.module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return p;
    }
    p.describe = reinterpret_cast<DescribePluginFunction>(dlsym(p.module, "DescribePlugin"));
    p.init = reinterpret_cast<InitPluginFunction>(dlsym(p.module, "InitPlugin"));
    p.run = reinterpret_cast<RunPluginFunction>(dlsym(p.module, "RunPlugin"));
    return p;
}

// The terrain the test host serves; `while_serving_heights`, when set, runs
// inside the host's height function, in the middle of the export's work.
struct ServedTerrain {
    TerrainInfo info{};
    std::vector<float> heights;
    std::function<void()> while_serving_heights;
};

inline ServedTerrain& served_terrain() {
    static ServedTerrain t;
    return t;
}

inline void BRENMOOR_CALL serve_info(int32_t, TerrainInfo* info) { *info = served_terrain().info; }
inline void BRENMOOR_CALL serve_heights(int32_t, int32_t count, float* heights) {
    std::memcpy(heights, served_terrain().heights.data(), static_cast<std::size_t>(count) * sizeof(float));
    if (served_terrain().while_serving_heights) served_terrain().while_serving_heights();
}

inline HostServices serving_table() {
    HostServices table{};
    table.slot[HOST_SLOT_TERRAIN_INFO].function = reinterpret_cast<void(BRENMOOR_CALL*)(void)>(&serve_info);
    table.slot[HOST_SLOT_TERRAIN_HEIGHTS].function = reinterpret_cast<void(BRENMOOR_CALL*)(void)>(&serve_heights);
    return table;
}

// The shown window whose label is `label`, or null.
inline Fl_Window* find_window(const std::string& label) {
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
        if (w->shown() && w->label() != nullptr && label == w->label()) return w;
    }
    return nullptr;
}

// The first widget under `root` (depth first) for which `match` holds.
inline Fl_Widget* find_widget(Fl_Widget* root, const std::function<bool(Fl_Widget*)>& match) {
    if (root == nullptr) return nullptr;
    if (match(root)) return root;
    if (Fl_Group* g = root->as_group()) {
        for (int i = 0; i < g->children(); ++i) {
            if (Fl_Widget* w = find_widget(g->child(i), match)) return w;
        }
    }
    return nullptr;
}

inline Fl_Widget* find_labelled(Fl_Widget* root, const std::string& label) {
    return find_widget(root, [&](Fl_Widget* w) { return w->label() != nullptr && label == w->label(); });
}

template <class T>
T* find_kind(Fl_Widget* root) {
    return static_cast<T*>(find_widget(root, [](Fl_Widget* w) { return dynamic_cast<T*>(w) != nullptr; }));
}

// A key pressed while `focus` has the focus, through FLTK's own dispatch as
// the X event would go: to the focus widget and its parents, then as a
// shortcut. `key` is an FLTK key code (FL_Enter, FL_Up, ...).
// A printable key (' ' to '~') types its character.
inline int press_key(Fl_Window* window, Fl_Widget* focus, int key) {
    static char text[2] = {0, 0};
    text[0] = key == FL_Enter || key == FL_KP_Enter ? '\r' : key >= ' ' && key <= '~' ? static_cast<char>(key) : 0;
    Fl::focus(focus);
    Fl::e_keysym = key;
    Fl::e_state = 0;
    Fl::e_text = text;
    Fl::e_length = text[0] != 0 ? 1 : 0;
    return Fl::handle(FL_KEYBOARD, window);
}

// Steps run one after another from a timeout, every `period` seconds: a wait
// step until its condition holds, an action step once. The next timeout is
// added before a step runs, and an action counts as done before it starts,
// since an action that presses a button may enter a nested modal loop that
// only later steps end (they run from the ticks of that loop). A run that
// takes longer than `deadline` seconds gives up: `timed_out` is set and the
// steps stop.
class TimeoutSteps {
public:
    TimeoutSteps() = default;
    TimeoutSteps(const TimeoutSteps&) = delete;
    TimeoutSteps& operator=(const TimeoutSteps&) = delete;
    // The tick after the last step is still due.
    ~TimeoutSteps() { Fl::remove_timeout(tick, this); }

    void wait(std::string name, std::function<bool()> condition) {
        steps_.push_back({std::move(name), std::move(condition), nullptr});
    }
    void act(std::string name, std::function<void()> action) {
        steps_.push_back({std::move(name), nullptr, std::move(action)});
    }

    void start(double period = 0.05, double deadline = 30.0) {
        period_ = period;
        left_ = static_cast<int>(deadline / period);
        Fl::add_timeout(period_, tick, this);
    }

    bool finished() const { return next_ == steps_.size(); }
    bool timed_out() const { return timed_out_; }
    // The step that was due when time ran out.
    std::string waiting_for() const { return next_ < steps_.size() ? steps_[next_].name : std::string(); }

private:
    struct Entry {
        std::string name;
        std::function<bool()> condition;
        std::function<void()> action;
    };

    static void tick(void* data) {
        auto* self = static_cast<TimeoutSteps*>(data);
        if (self->finished()) return;
        if (--self->left_ < 0) {
            // Hiding the windows ends every modal loop, so the run returns.
            self->timed_out_ = true;
            while (Fl_Window* w = Fl::first_window()) w->hide();
            return;
        }
        Fl::repeat_timeout(self->period_, tick, data);
        Entry& e = self->steps_[self->next_];
        if (e.condition) {
            if (e.condition()) ++self->next_;
            return;
        }
        ++self->next_;
        e.action();
    }

    std::vector<Entry> steps_;
    std::size_t next_ = 0;
    double period_ = 0.05;
    int left_ = 0;
    bool timed_out_ = false;
};
