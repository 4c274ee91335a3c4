// Precompiled for the core library under clang: the standard library and the
// JSON and expected headers nearly every file reads. Only headers from outside
// the project belong here, so a change to one of ours rebuilds no more than
// before and no layer sees another through this file. The GCC trees build
// without it, so every file still has to include what it uses.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
