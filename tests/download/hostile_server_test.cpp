// Servers that never stop talking or never start: every request ends within the client's
// limits (short ones injected here; the real 12 and 30 seconds in download_slow_test) and
// holds only bounded memory.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "download/download.hpp"
#include "download/release_source.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/recording_channel.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Has to stay well below the 5 second delays used here. The tests allow 600 ms plus 3 s, so 3.6 s
// in all, and a client that merely waited out a delay would overrun that.
constexpr auto LIMIT = 600ms;
// Far below anything an endless head or body would reach in the time a test runs.
constexpr long MEMORY_GROWTH_KIB = 64 * 1024;

// Since this reads a peak, memory that a request took and gave back before the second reading can
// still show in the difference.
long peak_kib() { return test::peak_memory_kib(); }

// Builds a client that trusts the test server but gives up early in each phase. The tests take
// their first memory reading after this returns, so what loading the TLS stack costs is not
// charged to the request.
ReleaseSource limited_source(const TlsServer& server) {
  load_tls_stack();
  platform::ClientOptions options = trusting();
  // All three limits are shortened, because the cases stall in different phases: the handshake,
  // the response head and the body.
  options.connect_timeout = LIMIT;
  options.head_timeout = LIMIT;
  options.read_timeout = LIMIT;
  auto source = connect_release_server(server.url(), options);
  if (!source) throw std::runtime_error(source.error().message());
  return std::move(*source);
}

// Describes one way of never delivering a response head. Each row of the table switches on a
// single hindrance and leaves the others off, so a failure points to one limit.
struct HeadCase {
  const char* label;
  bool endless_head;
  std::chrono::milliseconds head_delay;
  std::chrono::milliseconds handshake_delay;
};

const HeadCase HEAD_CASES[] = {
    {"headers without end", true, 0ms, 0ms},
    {"a head slower than its limit", false, 5s, 0ms},
    {"a handshake that stalls", false, 0ms, 5s},
};

TlsServer::Options server_options(const HeadCase& c) {
  TlsServer::Options options;
  // The handshake comes before any request, so its delay belongs to the server as a whole, while
  // the other two hindrances are set on a reply.
  options.handshake_delay = c.handshake_delay;
  return options;
}

Reply hostile(const HeadCase& c, std::string body) {
  Reply reply = Reply::ok(std::move(body));
  reply.endless_head = c.endless_head;
  reply.head_delay = c.head_delay;
  return reply;
}

TEST(HostileServer, AManifestWithoutAHeadEndsAsNoCheck) {
  for (const HeadCase& c : HEAD_CASES) {
    SCOPED_TRACE(c.label);
    // Every case gets a server and a client of its own, so no connection or stalled handler
    // carries over from the case before.
    TlsServer server(server_options(c));
    server.reply("/windows-x64.json", hostile(c, "{}"));
    auto source = limited_source(server);
    long before = peak_kib();
    auto started = Clock::now();
    auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
    auto waited = Clock::now() - started;
    ASSERT_FALSE(manifest);
    // All three hindrances end in the same error, so the caller need not tell a slow handshake
    // from an endless head.
    EXPECT_EQ(manifest.error().text(), release_text::check_failed);
    EXPECT_LT(waited, LIMIT + 3s);
    EXPECT_LT(peak_kib() - before, MEMORY_GROWTH_KIB);
  }
}

TEST(HostileServer, AnArchiveWithoutAHeadCannotBeDownloaded) {
  std::string archive = test_bytes(4000, 5);
  Release release = release_of(archive, 3, 1, 1000);
  for (const HeadCase& c : HEAD_CASES) {
    SCOPED_TRACE(c.label);
    TlsServer server(server_options(c));
    // The body is the correct archive, so nothing but the missing head can make the download fail.
    server.reply("/" + release.archive, hostile(c, archive));
    auto source = limited_source(server);
    TempDir dir;
    RecordingChannel channel;
    long before = peak_kib();
    auto started = Clock::now();
    auto done = download_archive(source, release, dir / "download.partial", std::nullopt,
                                 DownloadProgress{&channel, "download", release.size, false});
    auto waited = Clock::now() - started;
    ASSERT_FALSE(done);
    // With no head there is no body to break off, so the error is that of a failed request and not
    // the "interrupted" one a stalled body gives.
    EXPECT_EQ(done.error().text(), release_text::download_failed);
    EXPECT_LT(waited, LIMIT + 3s);
    EXPECT_LT(peak_kib() - before, MEMORY_GROWTH_KIB);
    EXPECT_TRUE(channel.messages().empty());
  }
}

TEST(HostileServer, AnEndlessManifestIsReadOneByteBeyondTheLimitAndRefused) {
  TlsServer server;
  Reply reply = Reply::ok("{\"release\":");
  reply.endless_body = true;
  server.reply("/windows-x64.json", reply);
  auto source = limited_source(server);
  long before = peak_kib();
  // The fetch itself succeeds: it caps what it reads but does not judge the size. Refusing is left
  // to verify_release_manifest below.
  auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
  ASSERT_TRUE(manifest) << ::testing::PrintToString(manifest.error());
  ASSERT_TRUE(manifest->has_value());
  // The one extra byte is what tells a manifest that is too long from one that exactly fills the
  // limit. Cut at the limit itself, the two would look the same to the verifier.
  EXPECT_EQ((*manifest)->size(), MANIFEST_LIMIT + 1);
  EXPECT_LT(peak_kib() - before, MEMORY_GROWTH_KIB);
  auto verified = verify_release_manifest(**manifest, build_key().public_key, GAME_MANIFEST);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), manifest_text::too_large);
}

// The archive is read block by block to its size; what a server sends beyond it is never read.
TEST(HostileServer, AnEndlessArchiveBodyGivesTheArchiveAndNothingMore) {
  std::string archive = test_bytes(8000, 6);
  Release release = release_of(archive, 3, 1, 1000);
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "200, the whole file" : "206, a range");
    TlsServer server;
    Reply reply = Reply::ok(archive);
    reply.endless_body = true;
    server.reply("/" + release.archive, reply);
    auto source = limited_source(server);
    TempDir dir;
    // A kept first block makes the request a range.
    if (!whole) write_text(dir / "download.partial", archive.substr(0, 1000));
    long before = peak_kib();
    // The null channel means that nobody listens to progress; the download has to work without
    // one.
    auto done = download_archive(source, release, dir / "download.partial", std::nullopt,
                                 DownloadProgress{nullptr, "download", release.size, false});
    ASSERT_TRUE(done) << ::testing::PrintToString(done.error());
    EXPECT_EQ(read_text(dir / "download.partial"), archive);
    EXPECT_LT(peak_kib() - before, MEMORY_GROWTH_KIB);
    // A single request suffices, so the surplus bytes do not lead to a retry.
    ASSERT_EQ(server.requests().size(), 1u);
    // Without a kept block the request covers all 8000 bytes. With block 0 on disk it starts at
    // byte 1000, and the endless body then follows a partial answer.
    EXPECT_EQ(server.requests()[0].range().value_or(""), whole ? "bytes=0-7999" : "bytes=1000-7999");
  }
}

// A body that stops for longer than the read limit ends the download; the blocks before the
// stall stay for the next run.
TEST(HostileServer, ABodySlowerThanItsLimitInterruptsTheDownload) {
  std::string archive = test_bytes(4000, 7);
  Release release = release_of(archive, 3, 1, 1000);
  TlsServer server;
  Reply reply = Reply::ok(archive);
  // Stalls 500 bytes into the third block, so the client is left holding a block it cannot verify.
  reply.stall_after = 2500;
  reply.stall = 5s;
  server.reply("/" + release.archive, reply);
  auto source = limited_source(server);
  TempDir dir;
  auto started = Clock::now();
  auto done = download_archive(source, release, dir / "download.partial", std::nullopt,
                               DownloadProgress{nullptr, "download", release.size, false});
  // The bound of 3.6 s lies below the 5 s stall, so passing it means the client gave up by itself.
  EXPECT_LT(Clock::now() - started, LIMIT + 3s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), download_text::interrupted);
  // Only the two complete blocks are kept; the 500 bytes received after them are not written.
  EXPECT_EQ(read_text(dir / "download.partial"), archive.substr(0, 2000));
}

}  // namespace
}  // namespace vesk::test
