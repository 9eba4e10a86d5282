// The client's own time limits with their real values: a server that stalls.

#include <gtest/gtest.h>

#include <chrono>

#include "download/download.hpp"
#include "support/network_fixture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

using test::RecordingChannel;

using namespace std::chrono_literals;

TEST(DownloadStall, StallingMidBodyInterruptsAndTheNextCallResumes) {
  constexpr std::uint64_t block = 1000;
  const std::string archive = test_bytes(8 * block, 21);
  const Release release = release_of(archive, 9, 1, block);
  TempDir dir;
  TlsServer server;
  Reply stall = Reply::ok(archive);
  stall.stall_after = 5 * block + 10;
  stall.stall = 33s;
  server.reply("/" + release.archive, stall);
  auto source = source_for(server);
  RecordingChannel channel;
  DownloadProgress progress{&channel, "download", release.size, false};

  auto first = download_archive(source, release, dir / "download.partial", std::nullopt, progress);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), download_text::interrupted);
  EXPECT_EQ(channel.messages().size(), 5u);
  EXPECT_EQ(read_text(dir / "download.partial"), archive.substr(0, 5 * block));

  server.serve("/" + release.archive, archive);
  server.clear_requests();
  ASSERT_TRUE(download_archive(source, release, dir / "download.partial", std::nullopt, progress));
  EXPECT_EQ(read_text(dir / "download.partial"), archive);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range(), "bytes=5000-7999");
}

TEST(ManifestStall, NoResponseHeadMeansNoCheck) {
  TlsServer server;
  Reply late = Reply::ok("{}");
  late.head_delay = 15s;
  server.reply("/windows-x64.json", late);
  auto source = source_for(server);
  auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text(), release_text::check_failed);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The launcher's own limits: a handshake that never finishes, or a head that never ends, is
// given up after the 12 seconds of its limit.
TEST(ManifestStall, AStalledHandshakeOrAnEndlessHeadMeansNoCheckAfterTwelveSeconds) {
  for (bool handshake : {true, false}) {
    SCOPED_TRACE(handshake ? "handshake" : "endless head");
    TlsServer::Options options;
    if (handshake) options.handshake_delay = 20s;
    TlsServer server(options);
    Reply reply = Reply::ok("{}");
    reply.endless_head = !handshake;
    server.reply("/windows-x64.json", reply);
    auto source = source_for(server);
    auto started = std::chrono::steady_clock::now();
    auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), release_text::check_failed);
    EXPECT_LT(waited, 12s + 4s);
    // An endless head may also end earlier, at the client's limit on the size of a head.
    if (handshake) {
      EXPECT_GE(waited, 12s - 100ms);
    }
  }
}

}  // namespace
}  // namespace vesk::test
