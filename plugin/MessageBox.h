// The engine's one way to show a message to the user. The plug-in shell
// installs a handler that opens a real message box; until then the text goes
// to the standard error stream. The engine includes no user-interface header.
#pragma once

#include <functional>
#include <string_view>

enum class MessageButtons { OK, OKCancel };
enum class MessageAnswer { OK, Cancel };

using MessageBoxHandler =
    std::function<MessageAnswer(std::string_view text, std::string_view caption, MessageButtons buttons)>;

// Installs a handler (an empty one restores the standard error fallback).
void set_message_box_handler(MessageBoxHandler handler);

MessageAnswer show_message_box(std::string_view text, std::string_view caption, MessageButtons buttons);
