#include "internal/vq/messages.h"

namespace plo::vq {

void KWLHeader::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("rollingStockNumber");
  w.String(rollingStockNumber);
  w.Key("timeOfGeneration");
  timeOfGeneration.WriteJSON(w);
  w.ObjectEnd();
}

void MeasurementMetaData::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("source");
  w.String(source);
  w.Key("timeOfMeasurement");
  timeOfMeasurement.WriteJSON(w);
  w.Key("measurementAccuracy");
  w.Number(measurementAccuracy);
  w.Key("measurementReliability");
  w.String(measurementReliability);
  w.Key("sourceAccuracy");
  w.Integer(sourceAccuracy);
  w.Key("locationInRollingStock");
  w.String(locationInRollingStock);
  w.ObjectEnd();
}

void StateDeterminationValue::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("source");
  w.String(source);
  w.Key("stateTime");
  stateTime.WriteJSON(w);
  w.Key("name");
  w.String(name);
  w.Key("value");
  w.String(value);
  w.Key("validity");
  w.Bool(validity);
  w.ObjectEnd();
}

void RollingStockUnitInComposition::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("rollingStockNumber");
  w.String(rollingStockNumber);
  w.Key("sortingNumber");
  w.Integer(sortingNumber);
  w.Key("cabA");
  w.String(cabA);
  w.Key("cabAOperated");
  w.Bool(cabAOperated);
  w.Key("cabB");
  w.String(cabB);
  w.Key("cabBOperated");
  w.Bool(cabBOperated);
  w.ObjectEnd();
}

void ExternalDisplayTextMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  header.WriteJSON(w);
  w.Key("ExternalDisplayTextValue");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  timeOfMeasurement.WriteJSON(w);
  w.Key("actualExternalDisplayText");
  w.String(actualExternalDisplayText);
  w.ObjectEnd();
  w.ObjectEnd();
}

void TravelInformationSwitchMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  header.WriteJSON(w);
  w.Key("TravelInformationSwitchValues");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  timeOfMeasurement.WriteJSON(w);
  w.Key("switchValue");
  w.Bool(switchValue);
  w.ObjectEnd();
  w.ObjectEnd();
}

void StateDeterminationMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  header.WriteJSON(w);
  w.Key("StateDeterminationValues");
  w.ArrayStart();
  for (const StateDeterminationValue& value : values) value.WriteJSON(w);
  w.ArrayEnd();
  w.ObjectEnd();
}

void MeasuredValueMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  header.WriteJSON(w);
  w.Key(valuesKey());
  w.ObjectStart();
  w.Key(valueKey());
  w.Number(value);
  w.Key("MeasurementMetaData");
  metaData.WriteJSON(w);
  w.ObjectEnd();
  w.ObjectEnd();
}

void RollingStockCompositionMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  header.WriteJSON(w);
  w.Key("RollingStockComposition");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  timeOfMeasurement.WriteJSON(w);
  w.Key("source");
  w.String(source);
  w.Key("RollingStockUnitInComposition");
  w.ArrayStart();
  for (const RollingStockUnitInComposition& unit : units) unit.WriteJSON(w);
  w.ArrayEnd();
  w.ObjectEnd();
  w.ObjectEnd();
}

}  // namespace plo::vq
