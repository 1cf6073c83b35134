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
  std::string RollingStockNumber;
  PseudoIso8601Time TimeOfGeneration;  // local time when the record was built

  void WriteJSON(JSONWriter& w) const;
};

// "MeasurementMetaData" of the temperature and speed messages.
struct MeasurementMetaData {
  std::string Source;
  PseudoIso8601Time TimeOfMeasurement;
  double MeasurementAccuracy = 0;
  std::string MeasurementReliability;
  int64_t SourceAccuracy = 0;
  std::string LocationInRollingStock;

  void WriteJSON(JSONWriter& w) const;
};

// An element of "StateDeterminationValues".
struct StateDeterminationValue {
  std::string Source;
  PseudoIso8601Time StateTime;
  std::string Name;
  std::string Value;
  bool Validity = false;

  void WriteJSON(JSONWriter& w) const;
};

// An element of "RollingStockUnitInComposition".
struct RollingStockUnitInComposition {
  std::string RollingStockNumber;
  int64_t SortingNumber = 0;
  std::string CabA;
  bool CabAOperated = false;
  std::string CabB;
  bool CabBOperated = false;

  bool operator==(const RollingStockUnitInComposition&) const = default;
  void WriteJSON(JSONWriter& w) const;
};

struct ExternalDisplayTextMessage final : vqclient::Record {
  KWLHeader Header;
  PseudoIso8601Time TimeOfMeasurement;
  std::string ActualExternalDisplayText;

  void WriteJSON(JSONWriter& w) const override;
};

struct TravelInformationSwitchMessage final : vqclient::Record {
  KWLHeader Header;
  PseudoIso8601Time TimeOfMeasurement;
  bool SwitchValue = false;

  void WriteJSON(JSONWriter& w) const override;
};

struct StateDeterminationMessage final : vqclient::Record {
  KWLHeader Header;
  std::vector<StateDeterminationValue> Values;

  void WriteJSON(JSONWriter& w) const override;
};

// The inside and outside temperature and the speed over ground: a number with its metadata,
// under the message's own keys.
struct MeasuredValueMessage : vqclient::Record {
  KWLHeader Header;
  double Value = 0;
  MeasurementMetaData MetaData;

  void WriteJSON(JSONWriter& w) const final;

 protected:
  virtual const char* ValuesKey() const = 0;  // "InsideTemperatureValues", ...
  virtual const char* ValueKey() const = 0;   // "temperature", ...
};

struct InsideTemperatureMessage final : MeasuredValueMessage {
 protected:
  const char* ValuesKey() const override { return "InsideTemperatureValues"; }
  const char* ValueKey() const override { return "temperature"; }
};

struct OutsideTemperatureMessage final : MeasuredValueMessage {
 protected:
  const char* ValuesKey() const override { return "OutsideTemperatureValues"; }
  const char* ValueKey() const override { return "temperature"; }
};

struct SpeedOverGroundMessage final : MeasuredValueMessage {
 protected:
  const char* ValuesKey() const override { return "SpeedOverGroundValues"; }
  const char* ValueKey() const override { return "rollingStockSpeedOverGround"; }
};

struct RollingStockCompositionMessage final : vqclient::Record {
  KWLHeader Header;
  PseudoIso8601Time TimeOfMeasurement;
  std::string Source;
  std::vector<RollingStockUnitInComposition> Units;

  void WriteJSON(JSONWriter& w) const override;
};

}  // namespace plo::vq
