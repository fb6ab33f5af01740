// url-dump CASES.json (or "-" for standard input): parses every string of the JSON list and prints a
// JSON list of results, one object per input with the components as the URL API names them, or
// {"input": ..., "failure": true}.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "shell/url/url.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: url-dump CASES.json|-\n";
    return 2;
  }
  const std::string path = argv[1];
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      std::cerr << "url-dump: cannot read " << path << "\n";
      return 2;
    }
  }
  const auto cases = nlohmann::json::parse(path == "-" ? std::cin : file);
  auto results = nlohmann::ordered_json::array();
  for (const auto& item : cases) {
    const auto input = item.get<std::string>();
    nlohmann::ordered_json result;
    result["input"] = input;
    const auto parsed = url::parse(input);
    if (!parsed) {
      result["failure"] = true;
    } else {
      result["href"] = parsed->href();
      result["protocol"] = parsed->scheme() + ":";
      result["username"] = parsed->username();
      result["password"] = parsed->password();
      result["host"] = parsed->host();
      result["hostname"] = parsed->hostname();
      result["port"] = parsed->port() ? std::to_string(*parsed->port()) : std::string();
      result["pathname"] = parsed->pathname();
      result["search"] = parsed->search();
      result["hash"] = parsed->hash();
    }
    results.push_back(std::move(result));
  }
  std::cout << results.dump(1) << "\n";
  return 0;
}
