// The install-count event against a real TLS server on 127.0.0.1.

#include <gtest/gtest.h>

#include "download/install_report.hpp"
#include "core/background.hpp"
#include "support/network_fixture.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

// Passes only when the server has recorded exactly one request, so a repeated event fails just as
// a missing one does. On an empty list ASSERT_EQ leaves this helper before seen[0] is read, though
// the calling test carries on.
void expect_one_report(const TlsServer& server) {
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/events/installed/windows-x64");
  EXPECT_EQ(seen[0].header("X-Vesk-Event"), "install-v1");
  // A missing Content-Length counts as zero, so a client that omits the header and one that sends
  // 0 both pass.
  EXPECT_EQ(seen[0].header("Content-Length").value_or("0"), "0");
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(InstallReport, SendsOnePostWithTheEventHeaderAndNoBody) {
  TlsServer download;
  TlsServer site;
  site.reply("/events/installed/windows-x64", Reply::status_only(204));
  send_install_count(source_for(download), site.url());
  expect_one_report(site);
  EXPECT_TRUE(download.requests().empty());
}

TEST(InstallReport, AFailingSiteIsNotAskedAgain) {
  TlsServer download;
  TlsServer site;
  site.reply("/events/installed/windows-x64", Reply::status_only(500, "broken"));
  send_install_count(source_for(download), site.url());
  expect_one_report(site);
}

TEST(InstallReport, RunsInTheBackgroundWithTheSourceItWasGiven) {
  TlsServer download;
  TlsServer site;
  site.reply("/events/installed/windows-x64", Reply::status_only(204));
  start_install_count(source_for(download), site.url());
  // The request is made in the background, so the server's list may still be empty until this wait
  // returns.
  wait_background();
  expect_one_report(site);
}

}  // namespace
}  // namespace vesk::test
