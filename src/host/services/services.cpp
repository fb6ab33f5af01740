#include "host/services/services.hpp"

#include "host/system.hpp"
#include "runtime/process.hpp"

#include <plist/plist.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace host::services {
namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

PlistPtr read_plist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return PlistPtr(nullptr, plist_free);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  return PlistPtr(node, plist_free);
}

std::string string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text = raw ? raw : "";
  std::free(raw);
  return text;
}

bool bool_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

fs::path record_path(const std::string& plist_name) { return registry_folder() / plist_name; }

std::expected<void, std::string> write_record(const Registration& r) {
  PlistPtr dict(plist_new_dict(), plist_free);
  plist_dict_set_item(dict.get(), "Bundle", plist_new_string(r.bundle.c_str()));
  plist_dict_set_item(dict.get(), "Registered", plist_new_bool(r.registered));
  plist_dict_set_item(dict.get(), "Approved", plist_new_bool(r.approved));
  char* xml = nullptr;
  uint32_t size = 0;
  plist_to_xml(dict.get(), &xml, &size);
  std::unique_ptr<char, decltype(&std::free)> xml_owner(xml, std::free);
  std::error_code ec;
  fs::create_directories(registry_folder(), ec);
  if (ec) return std::unexpected("The operation couldn't be completed. (" + ec.message() + ")");
  fs::path target = record_path(r.plist_name);
  fs::path temp = target;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(xml, size);
    if (!out.flush()) return std::unexpected("The operation couldn't be completed. (the registry cannot be written)");
  }
  fs::rename(temp, target, ec);
  if (ec) return std::unexpected("The operation couldn't be completed. (" + ec.message() + ")");
  return {};
}

fs::path daemon_plist(const fs::path& bundle, const std::string& plist_name) {
  return bundle / "Contents/Library/LaunchDaemons" / plist_name;
}

}  // namespace

fs::path main_bundle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (dir.extension() == ".app") return dir;
  return exe.parent_path();
}

fs::path registry_folder() { return system_path("/private/var/db/com.apple.backgroundtaskmanagement"); }

std::optional<Registration> registration(const std::string& plist_name) {
  PlistPtr dict = read_plist(record_path(plist_name));
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::nullopt;
  Registration r;
  r.plist_name = plist_name;
  r.bundle = string_item(dict.get(), "Bundle");
  r.registered = bool_item(dict.get(), "Registered");
  r.approved = bool_item(dict.get(), "Approved");
  return r;
}

std::vector<Registration> registrations() {
  std::vector<Registration> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(registry_folder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".plist") continue;
    if (auto r = registration(name)) out.push_back(*r);
  }
  return out;
}

std::expected<void, std::string> set_approved(const std::string& plist_name, bool approved) {
  auto r = registration(plist_name);
  if (!r || !r->registered) return std::unexpected(plist_name + " is not registered");
  r->approved = approved;
  return write_record(*r);
}

int login_items_openings() {
  std::ifstream in(registry_folder() / "login-items-openings");
  int count = 0;
  in >> count;
  return count;
}

AppService AppService::daemon(std::string plist_name) { return AppService(std::move(plist_name), main_bundle()); }

AppService AppService::daemon(std::string plist_name, fs::path bundle) {
  return AppService(std::move(plist_name), std::move(bundle));
}

ServiceStatus AppService::status() const {
  auto r = registration(plist_name_);
  if (!r) return ServiceStatus::NotFound;
  if (!r->registered) return ServiceStatus::NotRegistered;
  return r->approved ? ServiceStatus::Enabled : ServiceStatus::RequiresApproval;
}

std::expected<void, std::string> AppService::register_service() const {
  std::error_code ec;
  if (!fs::is_regular_file(daemon_plist(bundle_, plist_name_), ec))
    return std::unexpected("The operation couldn't be completed. (Launch daemon property list " + plist_name_ +
                           " not found in the application bundle.)");
  Registration r = registration(plist_name_).value_or(Registration{});
  r.plist_name = plist_name_;
  r.bundle = bundle_;
  r.registered = true;
  if (auto written = write_record(r); !written) return written;
  if (!r.approved) return std::unexpected("Operation not permitted");
  return {};
}

std::expected<void, std::string> AppService::unregister_service() const {
  auto r = registration(plist_name_);
  if (!r) return std::unexpected("Service cannot be found");
  r->registered = false;
  r->approved = false;
  return write_record(*r);
}

void AppService::open_system_settings_login_items() {
  const int count = login_items_openings() + 1;
  std::error_code ec;
  fs::create_directories(registry_folder(), ec);
  std::ofstream(registry_folder() / "login-items-openings", std::ios::trunc) << count << '\n';

  // The window runs on its own, as System Settings does, and the caller goes on at once. It is no
  // tool whose work the caller reports but a window the user keeps open for as long as they like,
  // so it is started detached and does not end with the caller.
  const fs::path program = host::system_path(LOGIN_ITEMS_PROGRAM);
  if (::access(program.c_str(), X_OK) != 0) return;
  (void)runtime::start_detached(program, {});
}

std::expected<DaemonDescription, std::string> describe_daemon(const Registration& registration) {
  fs::path file = daemon_plist(registration.bundle, registration.plist_name);
  PlistPtr dict = read_plist(file);
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::unexpected("cannot read " + file.string());
  DaemonDescription d;
  d.label = string_item(dict.get(), "Label");
  std::string program = string_item(dict.get(), "BundleProgram");
  if (d.label.empty() || program.empty()) return std::unexpected(file.string() + " lacks Label or BundleProgram");
  d.program = registration.bundle / program;
  plist_t services = plist_dict_get_item(dict.get(), "MachServices");
  if (services != nullptr && plist_get_node_type(services) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(services, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(services, it, &key, &value);
      if (key == nullptr) break;
      d.mach_services.emplace_back(key);
      std::free(key);
    }
    std::free(it);
  }
  return d;
}

}  // namespace host::services
