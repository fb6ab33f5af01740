/*
 * Keeps launch-daemon registrations as property-list records, one per daemon, in a registry folder
 * under the host root, and passes register, unregister and approval requests to launchd over its
 * mach service. Callers read records directly (registration, registrations) with no ownership
 * checks. launchd's side reads through own_registry and own_record, which accept only folders and
 * files of its own user that no one else can write. It writes through write_registration once
 * claim_registry has made the folder its own. Records carry Bundle, Team, Registered and Approved
 * keys; parse_record and write_registration agree on them, and status() maps them to the four
 * ServiceStatus values.
 */
#include "host/services/services.hpp"

#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "host/system.hpp"
#include "host/xpc/xpc.hpp"
#include "runtime/process.hpp"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace host::services {
namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// Bytes that libplist cannot parse leave node null, so the result is an empty PlistPtr that
// callers test for; the size is cast to the 32 bits the library takes.
PlistPtr parse_plist(std::string_view bytes) {
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  return PlistPtr(node, plist_free);
}

// A file that cannot be opened gives an empty PlistPtr, which parse_record turns into no
// registration.
PlistPtr read_plist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return PlistPtr(nullptr, plist_free);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_plist(bytes);
}

// A missing key or a value of another type reads as an empty string; libplist's malloc'd copy is
// freed once it has been copied.
std::string string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text = raw ? raw : "";
  std::free(raw);
  return text;
}

// Missing or non-boolean values read as false, so a record lacking Registered or Approved counts
// as neither.
bool bool_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Only a dictionary root makes a record; keys it lacks keep the defaults, empty text and false,
// which status() reads as NotRegistered.
std::optional<Registration> parse_record(const std::string& plist_name, const PlistPtr& dict) {
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::nullopt;
  Registration r;
  r.plist_name = plist_name;
  r.bundle = string_item(dict.get(), "Bundle");
  r.team = string_item(dict.get(), "Team");
  r.registered = bool_item(dict.get(), "Registered");
  r.approved = bool_item(dict.get(), "Approved");
  return r;
}

// The public side's path, with no check of the name or of who owns the file.
fs::path record_path(const std::string& plist_name) { return registry_folder() / plist_name; }

constexpr std::string_view REGISTRY = "/private/var/db/com.apple.backgroundtaskmanagement";
// 64 << 10 is 65536 bytes, the most own_record reads of one record.
constexpr std::uint64_t MAX_RECORD_SIZE = 64 << 10;

// Whether an open file or folder is this process's user's and writable by no one else.
bool own(int fd) {
  // The effective uid is compared because the records belong to the user launchd runs as; any
  // group or other write bit rejects the file or folder.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The registry folder, open for reading, when it is launchd's own.
UniqueFd own_registry() {
  UniqueFd folder = open_system_folder(REGISTRY);
  if (!folder || !own(folder.get())) return {};
  // Opening "." relative to the checked descriptor gives a read-only directory descriptor for that
  // same folder rather than a new lookup of the path.
  return UniqueFd(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<Registration> own_record(int registry, const std::string& plist_name) {
  if (!valid_plist_name(plist_name)) return std::nullopt;
  // O_NOFOLLOW refuses a record that is a symbolic link and O_NONBLOCK keeps the open from waiting
  // on a FIFO; fstat then rejects anything but a regular file.
  UniqueFd file(::openat(registry, plist_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !own(file.get())) return std::nullopt;
  std::string bytes;
  // The read is bounded by MAX_RECORD_SIZE and a five-second deadline; whatever read_pieces
  // reports as failure gives no registration.
  auto read = host::read_pieces(file.get(), MAX_RECORD_SIZE, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                [&](std::string_view piece) { bytes.append(piece); });
  if (!read) return std::nullopt;
  return parse_record(plist_name, parse_plist(bytes));
}

// The text used for every launchd failure that brings no error of its own.
const char* const NOT_AVAILABLE = "The operation couldn't be completed. (Background Task Management is not available.)";

// One request to launchd's registry service and its answer.
std::expected<xpc::Dictionary, std::string> ask_launchd(const xpc::Dictionary& request) {
  // A fresh connection per request, cancelled once the reply or its 60-second wait is over, so no
  // connection outlives the call.
  auto connection = xpc::Connection::connect_mach_service(REGISTRY_SERVICE, /*privileged=*/true);
  if (!connection) return std::unexpected(NOT_AVAILABLE);
  auto reply = connection->send_with_reply(request, std::chrono::seconds(60));
  connection->cancel();
  if (!reply) return std::unexpected(NOT_AVAILABLE);
  // A reply without ok true is a refusal; launchd's own error text is passed on when it sent one.
  if (!xpc::get_bool(*reply, "ok")) {
    const std::string* error = xpc::get_string(*reply, "error");
    return std::unexpected(error ? *error : std::string(NOT_AVAILABLE));
  }
  return *reply;
}

}  // namespace

// Walks up from the program's folder and stops before the root:
// /Applications/Tool.app/Contents/MacOS/tool gives /Applications/Tool.app; /usr/bin/tool, with no
// .app above it, gives /usr/bin.
fs::path bundle_of(const fs::path& program) {
  for (fs::path dir = program.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (dir.extension() == ".app") return dir;
  return program.parent_path();
}

// More than six characters, so something precedes ".plist": "a.plist" passes, ".plist" does not. A
// leading dot also rules out hidden names and write_registration's ".<name>.new" temporaries, and
// no '/' or NUL keeps the name a single file in the registry folder.
bool valid_plist_name(std::string_view name) {
  return name.size() > 6 && name.size() < 256 && name.ends_with(".plist") && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string daemon_plist_in_bundle(const std::string& plist_name) {
  return "Contents/Library/LaunchDaemons/" + plist_name;
}

fs::path main_bundle() {
  std::error_code ec;
  // /proc/self/exe names the running executable; when it cannot be read the bundle is an empty
  // path, and register_service then looks for Contents/... relative to the working folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return bundle_of(exe);
}

// Callers read records from this path; own_registry opens the same REGISTRY through
// open_system_folder instead.
fs::path registry_folder() { return system_path(REGISTRY); }

std::optional<Registration> registration(const std::string& plist_name) {
  return parse_record(plist_name, read_plist(record_path(plist_name)));
}

std::vector<Registration> registrations() {
  std::vector<Registration> out;
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened yields no entries, so a missing
  // registry reads as no registrations.
  for (const auto& entry : fs::directory_iterator(registry_folder(), ec)) {
    const std::string name = entry.path().filename().string();
    // Only the extension is checked here; entries registration() cannot read as a dictionary are
    // left out.
    if (entry.path().extension() != ".plist") continue;
    if (auto r = registration(name)) out.push_back(*r);
  }
  return out;
}

std::vector<Registration> own_registrations() {
  std::vector<Registration> out;
  UniqueFd registry = own_registry();
  if (!registry) return out;
  // Names come from the checked descriptor, and own_record silently skips any that
  // valid_plist_name or the ownership checks refuse.
  auto names = entry_names(registry.get());
  if (!names) return out;
  for (const auto& name : *names)
    if (auto r = own_record(registry.get(), name)) out.push_back(std::move(*r));
  return out;
}

std::optional<Registration> own_registration(const std::string& plist_name) {
  UniqueFd registry = own_registry();
  if (!registry) return std::nullopt;
  return own_record(registry.get(), plist_name);
}

// Two attempts: the first finds or creates the folder, and if that folder must be moved aside the
// second creates a new one in its place; a folder still not this user's after that ends in false.
bool claim_registry(std::string* moved_aside) {
  const fs::path path(REGISTRY);
  UniqueFd parent = make_system_folder(path.parent_path().string());
  if (!parent) return false;
  struct stat st {};
  // A folder others could write in could have the registry swapped under launchd.
  if (::fstat(parent.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  const std::string name = path.filename().string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // An existing folder is left as it is; whose it is gets decided by the fstat below.
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // O_NOFOLLOW makes a symbolic link at the registry name fail to open, so the link is moved
    // aside like a foreign folder.
    UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid()) {
      // Its own, but left open to others by an older version: closed before anything is read.
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(folder.get(), 0755) != 0) return false;
      return true;
    }
    // Someone else's (or no folder): moved aside whole, never read.
    const std::string aside = name + ".untrusted-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(attempt);
    // The aside name holds std::time's seconds and the attempt number, as in
    // <name>.untrusted-<seconds>-0, so a second move within the same second does not collide with
    // the first.
    if (::renameat(parent.get(), name.c_str(), parent.get(), aside.c_str()) != 0) return false;
    // Only the last folder moved aside is reported.
    if (moved_aside != nullptr) *moved_aside = aside;
  }
  return false;
}

std::expected<void, std::string> write_registration(const Registration& r) {
  // The name is checked before anything touches the registry, so a bad name never reaches openat
  // or renameat as a path.
  if (!valid_plist_name(r.plist_name)) return std::unexpected("Service cannot be found");
  if (!claim_registry()) return std::unexpected("The operation couldn't be completed. (the registry cannot be written)");
  // The claim leaves the folder this user's; own_registry opens it again with the ownership check,
  // and every write below goes through that descriptor.
  UniqueFd registry = own_registry();
  if (!registry) return std::unexpected("The operation couldn't be completed. (the registry cannot be written)");
  // The same four keys parse_record reads back.
  PlistPtr dict(plist_new_dict(), plist_free);
  plist_dict_set_item(dict.get(), "Bundle", plist_new_string(r.bundle.c_str()));
  plist_dict_set_item(dict.get(), "Team", plist_new_string(r.team.c_str()));
  plist_dict_set_item(dict.get(), "Registered", plist_new_bool(r.registered));
  plist_dict_set_item(dict.get(), "Approved", plist_new_bool(r.approved));
  char* xml = nullptr;
  uint32_t size = 0;
  // plist_to_xml's buffer is malloc'd, so xml_owner frees it on every return path.
  plist_to_xml(dict.get(), &xml, &size);
  std::unique_ptr<char, decltype(&std::free)> xml_owner(xml, std::free);
  // Written beside the record and renamed over it: a reader sees the old record or the new one.
  const std::string temp = "." + r.plist_name + ".new";
  ::unlinkat(registry.get(), temp.c_str(), 0);
  // The leftover temporary of an earlier failed write is removed first because O_EXCL refuses an
  // existing file; O_NOFOLLOW refuses a link put in its place.
  UniqueFd out(::openat(registry.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // fchmod sets 0644 whatever the umask took from the creation mode, so every user can read the
  // record.
  bool ok = static_cast<bool>(out) && ::fchmod(out.get(), 0644) == 0;
  // Partial writes advance done and EINTR retries; any other error or a zero-byte write ends with
  // failure.
  for (uint32_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(out.get(), xml + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  // fsync comes before the rename so the record's name never points at data not yet on disk; close
  // is called on the released descriptor so its error is seen.
  if (ok && (::fsync(out.get()) != 0 || ::close(out.release()) != 0)) ok = false;
  // renameat replaces the old record in one step within the folder.
  if (ok && ::renameat(registry.get(), temp.c_str(), registry.get(), r.plist_name.c_str()) != 0) ok = false;
  // On any failure the temporary is removed and the old record, if there is one, is left as it
  // was.
  if (!ok) {
    ::unlinkat(registry.get(), temp.c_str(), 0);
    return std::unexpected("The operation couldn't be completed. (the registry cannot be written)");
  }
  return {};
}

std::expected<void, std::string> set_approved(const std::string& plist_name, bool approved) {
  // Only success matters; none of the reply's other fields are read.
  auto reply = ask_launchd({{"operation", std::string(approved ? "approve" : "disapprove")}, {"plist", plist_name}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// A missing or unreadable file, or one not starting with a number, gives 0.
int login_items_openings() {
  std::ifstream in(registry_folder() / "login-items-openings");
  int count = 0;
  in >> count;
  return count;
}

// main_bundle() is resolved once, when the service is made, not at each call.
AppService AppService::daemon(std::string plist_name) { return AppService(std::move(plist_name), main_bundle()); }

AppService AppService::daemon(std::string plist_name, fs::path bundle) {
  return AppService(std::move(plist_name), std::move(bundle));
}

ServiceStatus AppService::status() const {
  // Reads through the public registration(), without launchd's ownership checks.
  auto r = registration(plist_name_);
  if (!r) return ServiceStatus::NotFound;
  // A record without the team launchd recorded was never registered through launchd.
  if (!r->registered || r->team.empty()) return ServiceStatus::NotRegistered;
  return r->approved ? ServiceStatus::Enabled : ServiceStatus::RequiresApproval;
}

std::expected<void, std::string> AppService::register_service() const {
  std::error_code ec;
  // The daemon's property list must be in the bundle before launchd is asked; a missing file or a
  // filesystem error fails here.
  if (!fs::is_regular_file(bundle_ / daemon_plist_in_bundle(plist_name_), ec))
    return std::unexpected("The operation couldn't be completed. (Launch daemon property list " + plist_name_ +
                           " not found in the application bundle.)");
  auto reply = ask_launchd({{"operation", std::string("register")}, {"plist", plist_name_}});
  if (!reply) return std::unexpected(reply.error());
  // An accepted request without approved true still returns an error to the caller.
  if (!xpc::get_bool(*reply, "approved")) return std::unexpected("Operation not permitted");
  return {};
}

std::expected<void, std::string> AppService::unregister_service() const {
  auto reply = ask_launchd({{"operation", std::string("unregister")}, {"plist", plist_name_}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

void AppService::open_system_settings_login_items() {
  // The opening is counted before the window program is checked, so it counts even when the host
  // has none.
  const int count = login_items_openings() + 1;
  std::error_code ec;
  // Folder creation errors are ignored; if the counter file cannot be opened, the old count stays.
  fs::create_directories(registry_folder(), ec);
  std::ofstream(registry_folder() / "login-items-openings", std::ios::trunc) << count << '\n';

  // The window runs on its own, as System Settings does, and the caller goes on at once. It is no
  // tool whose work the caller reports but a window the user keeps open for as long as they like,
  // so it is started detached and does not end with the caller.
  const fs::path program = host::system_path(LOGIN_ITEMS_PROGRAM);
  // A missing or non-executable window program is skipped silently, and start_detached's result is
  // discarded.
  if (::access(program.c_str(), X_OK) != 0) return;
  (void)runtime::start_detached(program, {});
}

std::expected<DaemonDescription, std::string> describe_daemon(std::string_view plist_bytes) {
  PlistPtr dict = parse_plist(plist_bytes);
  // A property list that libplist cannot parse, or whose root is not a dictionary, is refused
  // before any key is read.
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::unexpected("the property list is unreadable");
  DaemonDescription d;
  d.label = string_item(dict.get(), "Label");
  d.program = string_item(dict.get(), "BundleProgram");
  // Both strings are required; a key of another type reads as empty and is refused the same way.
  if (d.label.empty() || d.program.empty()) return std::unexpected("the property list lacks Label or BundleProgram");
  plist_t services = plist_dict_get_item(dict.get(), "MachServices");
  // MachServices is optional; when it is absent or not a dictionary the list stays empty, and
  // otherwise only its keys are taken, in libplist's iteration order.
  if (services != nullptr && plist_get_node_type(services) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(services, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(services, it, &key, &value);
      // The iterator gives a null key once the dictionary is exhausted; each key is copied and
      // then freed.
      if (key == nullptr) break;
      d.mach_services.emplace_back(key);
      std::free(key);
    }
    std::free(it);
  }
  return d;
}

}  // namespace host::services
