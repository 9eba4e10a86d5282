#pragma once
// The anonymous install-count event: one POST to the product web site, outcome discarded.

#include <string_view>

#include <string>

#include "download/release_source.hpp"
#include "core/settings.hpp"

namespace vesk {

inline constexpr std::string_view INSTALL_EVENT_PATH = "/events/installed/";
inline constexpr std::string_view INSTALL_EVENT_HEADER = "X-Vesk-Event";
inline constexpr std::string_view INSTALL_EVENT_VALUE = "install-v1";

// Sends the event to the built-in web site through the source's client and releases the
// source. Nothing is reported, whatever happens.
void send_install_count(ReleaseSource source);
// The same to another site origin (tests).
void send_install_count(ReleaseSource source, std::string_view site_url);

// Starts send_install_count as a background task that owns the source; never waited for.
// The launcher always reports to the built-in site; tests name their own server.
void start_install_count(ReleaseSource source, std::string site_url = settings::SITE_URL);

}  // namespace vesk
