// The local stand-in of the maker's web service: an HTTPS server on loopback that serves a
// catalogue, grants one-time download tokens and serves fixture installers whose sizes and SHA-256
// digests match that catalogue, and the application's update feed with its signed archive. Tests
// switch it into faults route by route.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// One installer. A synthetic one's bytes are generated from a seed on the fly, so even a large one
// costs no memory: any byte range can be produced again at any time. A product's real disk image
// (see Options::images) is held in memory instead.
struct Installer {
  std::string product_id;
  std::string name;
  std::string version;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t seed = 0;
  std::shared_ptr<const std::string> image;  // the real image's bytes, when served

  void fill(std::uint64_t offset, char* out, std::size_t count) const;
};

class Service {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    std::filesystem::path certificate;
    std::filesystem::path key;
    // Installer sizes in bytes by product identifier, replacing the small default sizes.
    std::map<std::string, std::uint64_t> sizes;
    // The application update the feed offers (GET /v1/updates/feed and GET /v1/updates/<file>): a
    // tar.gz of the application bundle and its version, signed with the Ed25519 private key in
    // `update_key` (PEM; the build's development key when empty). Without an archive the feed
    // offers this build's own version, which is never newer.
    std::filesystem::path update_archive;
    std::string update_version;
    std::filesystem::path update_key;
    // A folder of the products' real disk images and their list "images.json" (made by
    // kelvo-pkgfixture images): every product listed there is served with its image, its version,
    // file name, size and digest; the others keep their synthetic installers.
    std::filesystem::path images;
  };

  // Starts serving on 127.0.0.1 on a thread of its own; throws when it cannot.
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>/v1"

  // Faults, one per route ("catalog", "authorise", "download", "update-feed", "update-archive"),
  // each a JSON object:
  //   status, body, contentType   answer this status and body instead (body alone: status 200)
  //   redirects                   answer through a chain of this many 307 redirects first
  //   redirectStatus              (with redirects) the status of those redirects instead of 307
  //   location                    (with status) a Location header of this text, even an empty one
  //   stall                       send the head and a few bytes of the body, then nothing more
  //   reset                       (download) send the head and half of the body, then reset the
  //                               connection
  //   downloadPath                (authorise) grant this download path
  //   extraBytes                  (download, update-archive) send size + extraBytes bytes (may be negative)
  //   chunked                     (download) send no Content-Length, chunked transfer instead
  //   corrupt                     (download, update-archive) change one byte in the middle
  //   truncate                    (update-archive) announce the whole size, send half, close
  //   slowMs                      (download) send the body in pieces every 100 ms over this time
  //   bodyBytes                   (catalog, authorise, update-feed, or with status) answer this many
  //                               bytes of white space instead of the body; with chunked, chunked
  //   hold                        answer nothing until the route's fault is switched again or the
  //                               faults are reset (a request waiting for a test's go-ahead)
  // The same objects reach a running server as POST /_standin/fault {"route": ..., ...}.
  void set_fault(const std::string& route, nlohmann::json fault);
  void clear_faults();

  // How many requests reached a route (the routes of the faults) so far; "connections"
  // counts the connections accepted.
  std::size_t requests(const std::string& route) const;

  // The last request of a route: {"userAgent", "contentType", "authorization", "cookie", "body"}.
  nlohmann::json last_request(const std::string& route) const;

  nlohmann::ordered_json catalog() const;
  const std::vector<Installer>& installers() const;
  const Installer* installer(const std::string& product_id) const;

 private:
  void load_images();  // throws when the folder does not hold the images its list names
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
