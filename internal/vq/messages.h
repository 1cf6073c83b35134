// The JSON records PUT to VQ, one per state, with every key always written in the order VQ
// expects. Every time in them is written in the pseudo ISO 8601 form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/vqclient/envelope.h"
#include "lib/vqclient/json.h"
#include "lib/vqclient/pseudo_time.h"

namespace plo::vq {

using vqclient::JSONWriter;
using vqclient::PseudoIso8601Time;

// "KWL-Header" of every message.
struct KWLHeader {
  std::string rollingStockNumber;
  PseudoIso8601Time timeOfGeneration;  // local time when the record was built

  void WriteJSON(JSONWriter& w) const;
};

// "MeasurementMetaData" of the temperature and speed messages.
struct MeasurementMetaData {
  std::string source;
  PseudoIso8601Time timeOfMeasurement;
  double measurementAccuracy = 0;
  std::string measurementReliability;
  int64_t sourceAccuracy = 0;
  std::string locationInRollingStock;

  void WriteJSON(JSONWriter& w) const;
};

// An element of "StateDeterminationValues".
struct StateDeterminationValue {
  std::string source;
  PseudoIso8601Time stateTime;
  std::string name;
  std::string value;
  bool validity = false;

  void WriteJSON(JSONWriter& w) const;
};

// An element of "RollingStockUnitInComposition".
struct RollingStockUnitInComposition {
  std::string rollingStockNumber;
  int64_t sortingNumber = 0;
  std::string cabA;
  bool cabAOperated = false;
  std::string cabB;
  bool cabBOperated = false;

  bool operator==(const RollingStockUnitInComposition&) const = default;
  void WriteJSON(JSONWriter& w) const;
};

struct ExternalDisplayTextMessage final : vqclient::Record {
  KWLHeader header;
  PseudoIso8601Time timeOfMeasurement;
  std::string actualExternalDisplayText;

  void WriteJSON(JSONWriter& w) const override;
};

struct TravelInformationSwitchMessage final : vqclient::Record {
  KWLHeader header;
  PseudoIso8601Time timeOfMeasurement;
  bool switchValue = false;

  void WriteJSON(JSONWriter& w) const override;
};

struct StateDeterminationMessage final : vqclient::Record {
  KWLHeader header;
  std::vector<StateDeterminationValue> values;

  void WriteJSON(JSONWriter& w) const override;
};

// The inside and outside temperature and the speed over ground: a number with its metadata,
// under the message's own keys.
struct MeasuredValueMessage : vqclient::Record {
  KWLHeader header;
  double value = 0;
  MeasurementMetaData metaData;

  void WriteJSON(JSONWriter& w) const final;

 protected:
  virtual const char* valuesKey() const = 0;  // "InsideTemperatureValues", ...
  virtual const char* valueKey() const = 0;   // "temperature", ...
};

struct InsideTemperatureMessage final : MeasuredValueMessage {
 protected:
  const char* valuesKey() const override { return "InsideTemperatureValues"; }
  const char* valueKey() const override { return "temperature"; }
};

struct OutsideTemperatureMessage final : MeasuredValueMessage {
 protected:
  const char* valuesKey() const override { return "OutsideTemperatureValues"; }
  const char* valueKey() const override { return "temperature"; }
};

struct SpeedOverGroundMessage final : MeasuredValueMessage {
 protected:
  const char* valuesKey() const override { return "SpeedOverGroundValues"; }
  const char* valueKey() const override { return "rollingStockSpeedOverGround"; }
};

struct RollingStockCompositionMessage final : vqclient::Record {
  KWLHeader header;
  PseudoIso8601Time timeOfMeasurement;
  std::string source;
  std::vector<RollingStockUnitInComposition> units;

  void WriteJSON(JSONWriter& w) const override;
};

}  // namespace plo::vq
