#include "download/install_report.hpp"

#include <memory>

#include "core/background.hpp"
#include "core/settings.hpp"

namespace vesk {

void send_install_count(ReleaseSource source) {
  send_install_count(std::move(source), settings::SITE_URL);
}

void send_install_count(ReleaseSource source, std::string_view site_url) {
  platform::Request request;
  request.method = "POST";
  request.url = std::string(site_url) + std::string(INSTALL_EVENT_PATH) +
                std::string(settings::PLATFORM);
  request.headers = {{std::string(INSTALL_EVENT_HEADER), std::string(INSTALL_EVENT_VALUE)}};
  // Any status, a transport failure or a time limit: the report ends the same way.
  (void)source.client.send(request);
}

void start_install_count(ReleaseSource source, std::string site_url) {
  // The task must be copyable; the source is not, so the task shares ownership of it.
  auto owned = std::make_shared<ReleaseSource>(std::move(source));
  start_background([owned, site_url = std::move(site_url)] {
    send_install_count(std::move(*owned), site_url);
  });
}

}  // namespace vesk
