/*
 * Serializes each VQ record through explicit JSONWriter calls, so the order of the Key calls here
 * fixes the key order in the output. Every message writes its KWL-Header first and then its own
 * body. The shared parts (header, metadata, state values, composition units) are nested by calling
 * their WriteJSON right after a Key. Each WriteJSON opens and closes its own object, and these
 * calls must stay balanced for the output to be valid JSON.
 */
#include "internal/vq/messages.h"

namespace plo::vq {

void KWLHeader::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("rollingStockNumber");
  w.String(RollingStockNumber);
  w.Key("timeOfGeneration");
  TimeOfGeneration.WriteJSON(w);
  w.ObjectEnd();
}

void MeasurementMetaData::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("source");
  w.String(Source);
  w.Key("timeOfMeasurement");
  TimeOfMeasurement.WriteJSON(w);
  w.Key("measurementAccuracy");
  // MeasurementAccuracy goes out through Number and SourceAccuracy below through Integer, matching
  // their double and int64_t fields.
  w.Number(MeasurementAccuracy);
  w.Key("measurementReliability");
  w.String(MeasurementReliability);
  w.Key("sourceAccuracy");
  w.Integer(SourceAccuracy);
  w.Key("locationInRollingStock");
  w.String(LocationInRollingStock);
  w.ObjectEnd();
}

void StateDeterminationValue::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("source");
  w.String(Source);
  w.Key("stateTime");
  StateTime.WriteJSON(w);
  w.Key("name");
  w.String(Name);
  w.Key("value");
  w.String(Value);
  w.Key("validity");
  w.Bool(Validity);
  w.ObjectEnd();
}

void RollingStockUnitInComposition::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("rollingStockNumber");
  w.String(RollingStockNumber);
  w.Key("sortingNumber");
  w.Integer(SortingNumber);
  w.Key("cabA");
  w.String(CabA);
  w.Key("cabAOperated");
  w.Bool(CabAOperated);
  w.Key("cabB");
  w.String(CabB);
  w.Key("cabBOperated");
  w.Bool(CabBOperated);
  w.ObjectEnd();
}

void ExternalDisplayTextMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  Header.WriteJSON(w);
  w.Key("ExternalDisplayTextValue");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  TimeOfMeasurement.WriteJSON(w);
  w.Key("actualExternalDisplayText");
  w.String(ActualExternalDisplayText);
  w.ObjectEnd();
  w.ObjectEnd();
}

void TravelInformationSwitchMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  Header.WriteJSON(w);
  w.Key("TravelInformationSwitchValues");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  TimeOfMeasurement.WriteJSON(w);
  w.Key("switchValue");
  w.Bool(SwitchValue);
  w.ObjectEnd();
  w.ObjectEnd();
}

void StateDeterminationMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  Header.WriteJSON(w);
  w.Key("StateDeterminationValues");
  w.ArrayStart();
  // An empty Values list still writes an empty array.
  for (const StateDeterminationValue& value : Values) value.WriteJSON(w);
  w.ArrayEnd();
  w.ObjectEnd();
}

void MeasuredValueMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  Header.WriteJSON(w);
  // The two keys come from the derived type, so the inside, outside and speed records share this
  // layout and differ only in their key names.
  w.Key(ValuesKey());
  w.ObjectStart();
  w.Key(ValueKey());
  w.Number(Value);
  w.Key("MeasurementMetaData");
  MetaData.WriteJSON(w);
  w.ObjectEnd();
  w.ObjectEnd();
}

void RollingStockCompositionMessage::WriteJSON(JSONWriter& w) const {
  w.ObjectStart();
  w.Key("KWL-Header");
  Header.WriteJSON(w);
  w.Key("RollingStockComposition");
  w.ObjectStart();
  w.Key("timeOfMeasurement");
  TimeOfMeasurement.WriteJSON(w);
  w.Key("source");
  w.String(Source);
  w.Key("RollingStockUnitInComposition");
  w.ArrayStart();
  // Units are written in vector order; an empty list gives [].
  for (const RollingStockUnitInComposition& unit : Units) unit.WriteJSON(w);
  w.ArrayEnd();
  w.ObjectEnd();
  w.ObjectEnd();
}

}  // namespace plo::vq
