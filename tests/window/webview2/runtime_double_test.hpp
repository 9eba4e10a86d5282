#pragma once
// The fixture of the tests that run a shell program on the stand-in runtime: the runtime's
// registration, its record of what happened, the control file that plays the page, and the
// page's calls as the injected bridge posts them.

#include <windows.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/webview2/text.hpp"
#include "windows_support.hpp"

namespace vesk::test {

using nlohmann::json;

class RuntimeDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = fs::path(temp) / (L"vesk-window-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount64()));
    fs::create_directories(folder_);
    log_ = folder_ / "double.log";
    control_ = folder_ / "double.control";
    std::ofstream(control_).flush();
    SetEnvironmentVariableW(L"VESK_DOUBLE_LOG", log_.c_str());
    SetEnvironmentVariableW(L"VESK_DOUBLE_CONTROL", control_.c_str());
    SetEnvironmentVariableW(L"VESK_DOUBLE_FAIL", nullptr);
    register_double();
  }
  void TearDown() override {
    probe_.reset();
    unregister_double();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A program of this build, beside the test, with its arguments.
  void start_program(const char* name, const std::string& arguments = {}) {
    std::wstring line = L"\"" + beside_this_program(name).wstring() + L"\"";
    if (!arguments.empty()) line += L" " + webview2::wide(arguments);
    probe_ = std::make_unique<Child>(line);
    ASSERT_TRUE(probe_->started());
  }

  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream in(log_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      try {
        out.push_back(json::parse(line));
      } catch (const json::exception&) {
        // a record still being written
      }
    }
    return out;
  }

  // The first record matching, waited for.
  json wait_record(const std::function<bool(const json&)>& matches, const std::string& what,
                   std::chrono::milliseconds timeout = 30s) {
    json found;
    bool ok = eventually(
        [&] {
          for (const json& record : records())
            if (matches(record)) {
              found = record;
              return true;
            }
          return false;
        },
        timeout);
    EXPECT_TRUE(ok) << "no " << what << " from the runtime double";
    return found;
  }
  json wait_event(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    return wait_record([&](const json& r) { return r.value("event", "") == name; }, name, timeout);
  }

  void control(const json& step) {
    std::ofstream out(control_, std::ios::app | std::ios::binary);
    out << step.dump() << '\n';
  }

  // What the shell posted to the page, each message parsed into its items.
  std::vector<json> delivered() {
    std::vector<json> items;
    for (const json& record : records())
      if (record.value("event", "") == "message")
        for (const json& item : json::parse(record["text"].get<std::string>())) items.push_back(item);
    return items;
  }

  // The page's call as the injected bridge posts it.
  void call(std::uint64_t id, const std::string& command, const json& args) {
    control({{"post", json{{"doc", "d1"}, {"id", id}, {"command", command}, {"args", args}}.dump()}});
  }
  // The answer item of a call: [doc, kind, id, JSON text].
  json answer_of(std::uint64_t id) {
    json found;
    eventually([&] {
      for (const json& item : delivered())
        if (item[1] != 2 && item[2] == id) {
          found = item;
          return true;
        }
      return false;
    });
    EXPECT_FALSE(found.is_null()) << "no answer to call " << id;
    return found;
  }

  HWND main_window() {
    HWND window = nullptr;
    if (!eventually([&] { return (window = window_of(probe_->id(), L"Orvel Vesk Launcher")) != nullptr; }))
      ADD_FAILURE() << "no window of the program: " << what_happened();
    return window;
  }

  // For a failure's message: how the program stands and what the stand-in runtime saw.
  std::string what_happened() {
    int status = probe_->wait(0ms);
    std::string out = status == -1 ? "still running" : "ended with " + std::to_string(status);
    out += "; standard error: \"" + probe_->error_output() + "\"; runtime events:";
    for (const json& record : records()) out += " " + record.value("event", std::string("?"));
    return out;
  }

  int close_and_wait(HWND window) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    return probe_->wait();
  }

  fs::path folder_, log_, control_;
  std::unique_ptr<Child> probe_;
};

}  // namespace vesk::test
