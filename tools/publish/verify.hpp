#pragma once
// Checking what a server is about to serve, with the launcher's own manifest code.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/manifest.hpp"
#include "core/errors.hpp"
#include "preview.hpp"

namespace vesk::publish {

// The manifest file through verify_release_manifest; the text is read with the size limit
// in mind, so a huge file is refused without being read.
Result<Signed> verify_manifest_file(const std::filesystem::path& path, const PublicKey& key,
                                    std::string_view platform);

// The archive against its release: length, every block's SHA-256 (compared as text, as the
// download compares it), the whole SHA-256, and the ZIP directory's declared sizes against
// unpacked, with no entry deferring its sizes to a data descriptor.
Status verify_archive_file(const std::filesystem::path& path, const Release& release);

// The archive's entries and its directory as named ranges, for the update preview.
Result<std::vector<NamedRange>> archive_ranges(const std::filesystem::path& path);

// The one-line summary of a verified release.
std::string describe_release(const Release& release);

// An error and the causes beneath it, on one line.
std::string describe_error(const LauncherError& error);

}  // namespace vesk::publish
