// The service's configuration: the root record Config, filled once at start-up from the YAML
// file named on the command line and from the environment (LoadIntoForService), and read-only
// afterwards; and the channel-name mapping file that MapChannelName reads.
//
// Every record lists its fields with their configuration keys, in field order, for the loader
// (lib/configloader/decode.h). Sections whose records belong to a library are described here
// through Fields<T> specialisations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/channel_name_map.h"
#include "lib/amqp/config.h"
#include "lib/base/error.h"
#include "lib/chainmonitoring/config.h"
#include "lib/configloader/decode.h"
#include "lib/configloader/loader.h"
#include "lib/enumeration/config.h"
#include "lib/logging/config.h"
#include "lib/metrics/config.h"
#include "lib/outbox/config.h"
#include "lib/vqclient/config.h"

// Descriptions of the sections whose records belong to a library.
namespace plo::configloader {

template <>
struct Fields<log::LogFile> {
  template <typename V>
  static void Describe(V& v, log::LogFile& f) {
    v("filename", f.Filename);
    v("level_filter", f.LevelFilter);
    v("size_limit_in_mb", f.SizeLimitInMB);
  }
};

template <>
struct Fields<log::LoggingConfig> {
  template <typename V>
  static void Describe(V& v, log::LoggingConfig& c) {
    v("stdout_level", c.StdoutLevel);
    v("disable_stdout", c.DisableStdout);
    v("stdout_formatter", c.StdoutFormatter);
    v("log_files", c.LogFiles);
  }
};

template <>
struct Fields<metrics::PrometheusConfig> {
  template <typename V>
  static void Describe(V& v, metrics::PrometheusConfig& c) {
    v("port", c.Port);
    v("enabled", c.Enabled);
  }
};

template <>
struct Fields<metrics::Config> {
  template <typename V>
  static void Describe(V& v, metrics::Config& c) {
    v("chainmonitoring", c.ChainMonitoring);
    v("prometheus", c.Prometheus);
  }
};

template <>
struct Fields<chainmonitoring::Config> {
  template <typename V>
  static void Describe(V& v, chainmonitoring::Config& c) {
    v("service", c.Service);
    v("spool_directory", c.SpoolDirectory);
    v("spool_file_name", c.SpoolFileName);
    v("flush_interval", c.FlushInterval);
    v("aggregation_interval", c.AggregationInterval);
    v("is_disabled", c.IsDisabled);
  }
};

template <>
struct Fields<vqclient::Config> {
  template <typename V>
  static void Describe(V& v, vqclient::Config& c) {
    v("host", c.Host);
    v("port", c.Port);
    v("timeout", c.Timeout);
    v("circuit_breaker_timeout", c.CircuitBreakerTimeout);
  }
};

template <>
struct Fields<enumeration::File> {
  template <typename V>
  static void Describe(V& v, enumeration::File& f) {
    v("name", f.Name);
    v("plo_type", f.PloType);
    v("frequency", f.Frequency);
  }
};

template <>
struct Fields<enumeration::Enumerations> {
  template <typename V>
  static void Describe(V& v, enumeration::Enumerations& e) {
    v("base_directory", e.BaseDirectory);
    v("files", e.Files);
  }
};

template <>
struct Fields<amqp::Config> {
  template <typename V>
  static void Describe(V& v, amqp::Config& c) {
    v("url", c.Url);
    v("authentication", c.Authentication);
    v("credential", c.Credential);
    v("secret", c.Secret);
    v("send_timeout", c.SendTimeout);
    v("receive_timeout", c.ReceiveTimeout);
    v("accept_message_timeout", c.AcceptMessageTimeout);
    v("max_failures_until_reconnect", c.MaxFailuresUntilReconnect);
    v("max_timeouts_until_reconnect", c.MaxTimeoutsUntilReconnect);
    v("identifier", c.Identifier);
    v("debug_tls", c.DebugTLS);
  }
};

template <>
struct Fields<outbox::Config> {
  template <typename V>
  static void Describe(V& v, outbox::Config& c) {
    v("enabled", c.Enabled);
    v("directory", c.Directory);
    v("max_size_in_mb", c.MaxSizeInMB);
    v("when_full", c.WhenFull);
  }
};

}  // namespace plo::configloader

namespace plo::config {

using std::chrono::nanoseconds;

struct ServerConfig {
  int64_t Port = 0;  // TCP port of the TCMS API and health endpoints, on all interfaces

  template <typename V>
  void Describe(V& v) {
    v("port", Port);
  }
};

// The texts that count as true for CCEthernetValue, compared in lower case.
inline constexpr std::array<std::string_view, 2> kValidBooleanEnvironmentValues{"true", "yes"};

// The cc_ethernet feature switch: text, as the environment variable KOVA_FEATURE_CCETHERNET
// gives it. Written in YAML as an unquoted true it becomes "1", which does not count as true.
struct CCEthernetValue {
  std::string Text;

  // The value in lower case is one of validBooleanEnvironmentValues ("1", "on", "y" are not).
  bool IsTrue() const;
};

struct FeaturesConfig {
  CCEthernetValue CCEthernet;            // the service runs only when this IsTrue
  bool VQClientDisabled = false;         // no VQ client and no state-calculation tasks
  bool RollingStockInformation = false;  // run the rolling-stock-information task

  template <typename V>
  void Describe(V& v) {
    v("cc_ethernet", CCEthernet);
    v("vq_client_disabled", VQClientDisabled);
    v("rollingstock_information", RollingStockInformation);
  }
};

// The `vq` section belongs to the VQ client.
using VQConfig = vqclient::Config;

// A stored measurement and the name used for it in error descriptions.
struct NamedMeasurement {
  std::string Measurement;
  std::string InfoName;

  template <typename V>
  void Describe(V& v) {
    v("measurement", Measurement);
    v("info_name", InfoName);
  }
};

struct TemperatureMeasurements {
  std::vector<std::string> Indoor;
  std::vector<std::string> Outdoor;

  template <typename V>
  void Describe(V& v) {
    v("indoor", Indoor);
    v("outdoor", Outdoor);
  }
};

struct RollingStockMeasurements {
  NamedMeasurement DoorLeftUnlocked;
  NamedMeasurement DoorRightUnlocked;
  TemperatureMeasurements Temperatures;
  std::vector<std::string> Speeds;
  NamedMeasurement VelocityThresholdDoorLessThan5km;

  template <typename V>
  void Describe(V& v) {
    v("door_left_unlocked", DoorLeftUnlocked);
    v("door_right_unlocked", DoorRightUnlocked);
    v("temperatures", Temperatures);
    v("speeds", Speeds);
    v("velocity_threshold_door_less_than_5km", VelocityThresholdDoorLessThan5km);
  }
};

struct RollingStockInformationConfig {
  nanoseconds Interval{};
  nanoseconds TTL{};  // time to live of the published message
  RollingStockMeasurements Measurements;

  template <typename V>
  void Describe(V& v) {
    v("interval", Interval);
    v("ttl", TTL);
    v("measurements", Measurements);
  }
};

// One state-calculation task.
struct StateConfig {
  bool Disabled = false;
  std::string Endpoint;  // VQ path
  nanoseconds Interval{};
  std::vector<std::string> Measurements;

  template <typename V>
  void Describe(V& v) {
    v("disabled", Disabled);
    v("endpoint", Endpoint);
    v("interval", Interval);
    v("measurements", Measurements);
  }
};

struct DoorLockStateConfig {
  bool Disabled = false;
  std::string Endpoint;  // VQ path
  nanoseconds Interval{};
  std::string DoorLeftUnlocked;
  std::string DoorRightUnlocked;

  template <typename V>
  void Describe(V& v) {
    v("disabled", Disabled);
    v("endpoint", Endpoint);
    v("interval", Interval);
    v("door_left_unlocked", DoorLeftUnlocked);
    v("door_right_unlocked", DoorRightUnlocked);
  }
};

struct StatesConfig {
  StateConfig ExternalDisplayText;
  StateConfig TravelInformationSwitch;
  DoorLockStateConfig DoorLockState;
  StateConfig NearStop;
  StateConfig InsideTemperature;
  StateConfig OutsideTemperature;
  StateConfig SpeedOverGround;
  StateConfig RollingStockComposition;

  template <typename V>
  void Describe(V& v) {
    v("external_display_text", ExternalDisplayText);
    v("travel_information_switch", TravelInformationSwitch);
    v("door_lock_state", DoorLockState);
    v("near_stop", NearStop);
    v("inside_temperature", InsideTemperature);
    v("outside_temperature", OutsideTemperature);
    v("speed_over_ground", SpeedOverGround);
    v("rolling_stock_composition", RollingStockComposition);
  }
};

struct MappingFileConfig {
  std::string BaseDirectory;
  std::string ChannelNameMappingFile;

  template <typename V>
  void Describe(V& v) {
    v("base_directory", BaseDirectory);
    v("channel_name_mapping_file", ChannelNameMappingFile);
  }
};

// A bit range of JRU data that is zeroed before the data leaves the train.
struct SensitiveDataConfig {
  uint64_t ByteOffset = 0;
  uint64_t BitOffset = 0;  // within that byte
  uint64_t SizeInBits = 0;

  template <typename V>
  void Describe(V& v) {
    v("byte_offset", ByteOffset);
    v("bit_offset", BitOffset);
    v("size_in_bits", SizeInBits);
  }
};

struct JRUConfig {
  // The names only tell the entries apart.
  std::map<std::string, SensitiveDataConfig> SensitiveData;

  template <typename V>
  void Describe(V& v) {
    v("sensitive_data", SensitiveData);
  }
};

// One element of the channel-name mapping file.
struct ChannelNameMapping {
  std::string Name;       // key `name`: the TCMS channel name
  std::string MorakName;  // key `moraknaam`: the signal-naming-system name
};

struct Config {
  ServerConfig Server;
  std::optional<metrics::Config> Metrics;  // absent when the file has no such section
  log::LoggingConfig Logging;
  std::optional<chainmonitoring::Config> ChainMonitoring;  // absent when the file has none
  nanoseconds MeasurementsExpiryDuration{};
  FeaturesConfig Features;
  VQConfig VQ;
  amqp::Config AMQP;
  enumeration::Enumerations Enumerations;
  RollingStockInformationConfig RollingStockInformation;
  StatesConfig States;
  MappingFileConfig ChannelNameMapping;
  JRUConfig JRU;
  outbox::Config Outbox;  // off when the file has no such section

  template <typename V>
  void Describe(V& v) {
    v("server", Server);
    v("metrics", Metrics);
    v("logging", Logging);
    v("chainmonitoring", ChainMonitoring);
    v("measurements_expiry_duration", MeasurementsExpiryDuration);
    v("features", Features);
    v("vq", VQ);
    v("amqp", AMQP);
    v("enumerations", Enumerations);
    v("rollingstock_information", RollingStockInformation);
    v("states", States);
    v("channel_name_mapping", ChannelNameMapping);
    v("jru", JRU);
    v("outbox", Outbox);
  }

  // Reads the channel-name mapping file (base_directory and channel_name_mapping_file joined).
  // Never fails: a file that cannot be read or parsed is logged at error level and gives an
  // empty or partial map. A later element with the same moraknaam replaces an earlier one.
  MorakToChannelNameMap MapChannelName() const;
};

// An empty configuration: every field zero, optional sections absent.
Config NewConfig();

// Plain environment variable name -> configuration key; these override everything else.
using CustomEnvToConfigMapping = configloader::CustomEnvToConfigMapping;

// The service's table: AMQP_URL, AMQP_CREDENTIAL, AMQP_SECRET, ENUMERATIONS_BASE_DIR and
// KOVA_FEATURE_CCETHERNET.
CustomEnvToConfigMapping NewCustomEnvToConfigMapping();

// Takes the configuration file path from the command line (option config, default
// /etc/kova/<serviceName>.yml; help and command-line errors end the process with status 0 or 2),
// then fills config from that file, the variables prefixed <SERVICENAME>__ and the mapped
// variables, in increasing precedence. The process's own arguments and environment are used.
Error LoadIntoForService(Config& config, std::string_view serviceName,
                         const CustomEnvToConfigMapping& mapping);
// The same with the arguments after the program name and the environment given.
Error LoadIntoForService(Config& config, std::string_view serviceName,
                         const CustomEnvToConfigMapping& mapping, std::span<const std::string> args,
                         const configloader::Environ& env);

// The elements of a channel-name mapping file, read with YAML 1.1 rules: text fields take a
// scalar as written. Elements that cannot be decoded are left out and reported in the error
// (one line each, its place the element's line when known); a document that does not parse gives
// no elements.
Partial<std::vector<ChannelNameMapping>> ParseChannelNameMappings(std::string_view content);

}  // namespace plo::config
