/*
 * Sets up a store and manages its options, the maps from format name to decoder and encoder, the
 * last recorded failure and the caches. parseSource later finds its decoder in those maps. After
 * construction, only the failure and the caches are guarded here by stateMu_; data, options and
 * format maps change without a lock, so these calls must not overlap with use from other threads.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::config {

Config::Config(std::string name) : name_(std::move(name)) {
  decoders_["json"] = JSONDecoder;
  encoders_["json"] = JSONEncoder;
}

void Config::WithOptions(std::initializer_list<std::function<void(config::Options&)>> fns) {
  if (!IsEmpty()) {
    // Options decide how data is read and written; changing them midway is a bug.
    std::fputs("config: Cannot set options after data has been loaded\n", stderr);
    std::abort();
  }
  for (const auto& fn : fns) fn(opts_);
}

void Config::AddDriver(const Driver& driver) {
  // The name is stored unmapped, so a YAML driver must call itself "yaml": parseSource turns "yml"
  // into "yaml" before its lookup.
  std::string name = driver.Name();
  decoders_[name] = driver.GetDecoder();
  encoders_[name] = driver.GetEncoder();
}

void Config::SetDecoder(std::string_view format, Decoder fn) { decoders_[driverName(format)] = std::move(fn); }

void Config::SetEncoder(std::string_view format, Encoder fn) { encoders_[driverName(format)] = std::move(fn); }

void Config::SetDecoders(const std::map<std::string, Decoder>& fns) {
  for (const auto& [format, fn] : fns) SetDecoder(format, fn);
}

void Config::SetEncoders(const std::map<std::string, Encoder>& fns) {
  for (const auto& [format, fn] : fns) SetEncoder(format, fn);
}

bool Config::HasDecoder(std::string_view format) const { return decoders_.contains(driverName(format)); }

bool Config::HasEncoder(std::string_view format) const { return encoders_.contains(driverName(format)); }

void Config::DelDriver(std::string_view format) {
  std::string name = driverName(format);
  decoders_.erase(name);
  encoders_.erase(name);
}

corvane::Error Config::Error() const {
  std::lock_guard guard(stateMu_);
  return err_;
}

void Config::record(corvane::Error err) {
  std::lock_guard guard(stateMu_);
  err_ = std::move(err);
}

void Config::ClearData() {
  data_ = Value::object();
  loadedFiles_.clear();
}

void Config::ClearCaches() {
  if (!opts_.EnableCache) return;
  std::lock_guard guard(stateMu_);
  strCache_.clear();
  sArrCache_.clear();
  sMapCache_.clear();
}

void Config::ClearAll() {
  // The caches must go with the data, or reads could still answer from the old tree. The other
  // options and the last failure stay.
  ClearData();
  ClearCaches();
  opts_.Readonly = false;
}

}  // namespace corvane::config
