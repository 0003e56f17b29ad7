/*
 * Reads, writes and compares reverb definitions. One template per record type describes its layout
 * once, and the archive type passed in decides whether it reads binary, writes binary or reads
 * text. The records nest: a block holds a list, a list holds definitions, and a definition holds
 * its names, its sources and one body chosen by its kind. The order of the calls in a template is
 * the order of the fields in the archive, so moving a call changes the stored format.
 */
#include "rev/reverb_param_io.h"

#include "eng/interpolated_data_io.h"

namespace vesk {

namespace {

// Version word, then a nested record; the text form wraps it in a block of its own.
template <typename Archive>
void curveRecord(InterpolatedData& curve, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("curve");
  serialize(curve, ar);
  ar.closeBlock();
}

template <typename Archive>
void ioSource(ReverbSource& s, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 2);
  ar.expectVariable("name");
  ar.stringValue(s.name);
  ar.expectVariable("P_dB");
  ar.floatValue(s.P_dB);
  ar.expectVariable("room_size");
  ar.floatValue(s.room_size);
  ar.expectVariable("resampling_factor");
  ar.floatValue(s.resampling_factor);
  ar.expectVariable("rv_duration");
  ar.floatValue(s.rv_duration);
  ar.expectVariable("envelope_decay_db");
  ar.floatValue(s.envelope_decay_db);
  ar.expectVariable("predelay");
  ar.floatValue(s.predelay);
  ar.expectVariable("reflections_db");
  ar.floatValue(s.reflections_db);
  ar.expectVariable("tone_control");
  ar.floatValue(s.tone_control);
  ar.closeBlock();
}

// Each array is stored with its own length. addReflections indexes them all by the same reflection
// number and raises an internal error unless the seven lengths agree.
template <typename Archive>
void ioSection(ReverbSection& s, Archive& ar) {
  ar.openBlock();
  const uint32_t version = recordVersion(ar, 2);
  ar.expectVariable("times");
  ar.floatVector(s.times);
  ar.expectVariable("amplitudes");
  ar.floatVector(s.amplitudes);
  ar.expectVariable("chirpPowers");
  ar.floatVector(s.chirpPowers);
  ar.expectVariable("durations");
  ar.floatVector(s.durations);
  ar.expectVariable("chirpTops");
  ar.floatVector(s.chirpTops);
  // Version 1 is refused instead of being filled with defaults, so a section that loads has its
  // late flags and spectra from the archive. The return skips closeBlock, leaving the block open
  // on the failed archive.
  if (version < 2) {
    ar.setCorrupt("rev/reverb_param_io.cc", 53);
    return;
  }
  ar.expectVariable("late");
  ar.floatVector(s.late);
  ar.expectVariable("spectra");
  ar.recordVector(s.spectra, [](InterpolatedData& c, Archive& a) { curveRecord(c, a); });
  ar.closeBlock();
}

// The key is the time in seconds, before stretching, at which the curve applies; spectrumAtTime
// blends between neighbouring keys and needs at least two per list.
template <typename Archive>
void ioNumberCurve(KeyedCurve& k, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("key");
  ar.floatValue(k.key);
  ar.expectVariable("curve");
  serialize(k.curve, ar);
  ar.closeBlock();
}

// One group is one spectra list. Synthesis gives channel c the list at c modulo their number, so
// two lists alternate between the channels.
template <typename Archive>
void ioGroup(std::vector<KeyedCurve>& group, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("curves");
  ar.recordVector(group, [](KeyedCurve& k, Archive& a) { ioNumberCurve(k, a); });
  ar.closeBlock();
}

// The set is a record only in the archive: its fields sit directly in the definition. Empty
// toneTimes turn the tone tilt off; otherwise tonePivots and toneSlopes need as many entries, or
// spectrumAtTime raises an internal error.
template <typename Archive>
void ioTableSet(ReverbDefinition& d, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("toneTimes");
  ar.floatVector(d.toneTimes);
  ar.expectVariable("tonePivots");
  ar.floatVector(d.tonePivots);
  ar.expectVariable("toneSlopes");
  ar.floatVector(d.toneSlopes);
  ar.expectVariable("toneSlopeMin");
  ar.floatValue(d.toneSlopeMin);
  ar.expectVariable("toneSlopeMax");
  ar.floatValue(d.toneSlopeMax);
  ar.expectVariable("toneDecayWeight");
  serialize(d.toneDecayWeight, ar);
  ar.closeBlock();
}

template <typename Archive>
void ioSynth(ReverbDefinition& d, Archive& ar) {
  ar.openBlock();
  const uint32_t version = recordVersion(ar, 2);
  ar.expectVariable("earlyLevelDb");
  ar.floatValue(d.earlyLevelDb);
  ar.expectVariable("frequencyMap");
  serialize(d.frequencyMap, ar);
  ar.expectVariable("decayScale");
  serialize(d.decayScale, ar);
  ar.expectVariable("durationWeight");
  serialize(d.durationWeight, ar);
  ar.expectVariable("spectra");
  ar.recordVector(d.spectra, [](std::vector<KeyedCurve>& g, Archive& a) { ioGroup(g, a); });
  ar.expectVariable("sections");
  ar.recordVector(d.sections, [](ReverbSection& s, Archive& a) { ioSection(s, a); });
  ar.expectVariable("refDuration");
  ar.floatValue(d.refDuration);
  ar.expectVariable("refRoomSize");
  ar.floatValue(d.refRoomSize);
  // This variable names the table set, not the user's tone amount, which is stored as tone_control
  // in a source.
  ar.expectVariable("tone");
  ioTableSet(d, ar);
  ar.expectVariable("synthRate");
  ar.floatValue(d.synthRate);
  // Version 1 bodies end at synthRate. The two later fields are then set explicitly, so values
  // already in d do not survive: the default seed gives the same noise after each load, and
  // firstReflection 0 means no silence ahead of it.
  if (version >= 2) {
    ar.expectVariable("seed");
    ar.unsignedValue(d.seed);
    ar.expectVariable("firstReflection");
    ar.floatValue(d.firstReflection);
  } else {
    d.seed = ReverbDefinition::kDefaultSeed;
    d.firstReflection = 0.0f;
  }
  ar.closeBlock();
}

template <typename Archive>
void ioImpulse(ReverbDefinition& d, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("impulseName");
  ar.stringValue(d.impulseName);
  ar.expectVariable("channelDelays");
  ar.floatVector(d.channelDelays);
  ar.closeBlock();
}

// The body of kind 3. Its fields have no part in the noise synthesis, which copies just the
// ReverbSynthRoom part of a definition.
template <typename Archive>
void ioLegacy(ReverbDefinition& d, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("earlyGain");
  ar.floatValue(d.earlyGain);
  ar.expectVariable("distanceOffset");
  ar.floatValue(d.distanceOffset);
  ar.expectVariable("spareFactor");
  ar.floatValue(d.spareFactor);
  ar.expectVariable("durationExponent");
  ar.floatValue(d.durationExponent);
  ar.expectVariable("tapPositions");
  ar.floatVectorVector(d.tapPositions);
  ar.expectVariable("combDelays");
  ar.floatVectorVector(d.combDelays);
  ar.expectVariable("filterOrder");
  ar.intValue(d.filterOrder);
  ar.expectVariable("filterCutoff");
  ar.floatValue(d.filterCutoff);
  ar.expectVariable("allpassDelays");
  ar.floatVector(d.allpassDelays);
  ar.expectVariable("allpassGains");
  ar.floatVector(d.allpassGains);
  ar.closeBlock();
}

template <typename Archive>
void ioNamePair(std::string& name, std::string& id, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("name");
  ar.stringValue(name);
  ar.expectVariable("id");
  ar.stringValue(id);
  ar.closeBlock();
}

template <typename Archive>
void ioDefinition(ReverbDefinition& d, Archive& ar) {
  ar.openBlock();
  const uint32_t version = recordVersion(ar, 3);
  // Only reading can meet an old version. The test for an earlier failure keeps the first error
  // from being replaced by this one.
  if (ar.reading() && version < 3 && !ar.failed()) ar.setError("old incompatible rv detected");
  ar.expectVariable("names");
  ioNamePair(d.name, d.id, ar);
  ar.expectVariable("kind");
  ar.intValue(d.kind);
  ar.expectVariable("reserved");
  ar.floatValue(d.reserved);
  ar.expectVariable("sources");
  ar.recordVector(d.sources, [](ReverbSource& s, Archive& a) { ioSource(s, a); });
  // The kind cannot be relied on once the archive has failed; going on could replace the real
  // error with a complaint about the kind.
  if (ar.failed()) return;
  ar.expectVariable("body");
  // Only the fields of the chosen kind are stored. On reading, the fields of the other kinds keep
  // the values d already had.
  switch (d.kind) {
    case 1:
      ioSynth(d, ar);
      break;
    case 2:
    case 4:
      ioImpulse(d, ar);
      break;
    case 3:
      ioLegacy(d, ar);
      break;
    default:
      ar.setError("wrong rv kind");
      return;
  }
  ar.closeBlock();
}

template <typename Archive>
void ioList(std::vector<ReverbDefinition>& defs, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("definitions");
  ar.recordVector(defs, [](ReverbDefinition& d, Archive& a) { ioDefinition(d, a); });
  ar.closeBlock();
}

// Outermost layer of the stored form. readReverbList enters one level lower, at the bare list, so
// the entry point has to match how the data was written.
template <typename Archive>
void ioBlock(std::vector<ReverbDefinition>& defs, Archive& ar) {
  ar.openBlock();
  recordVersion(ar, 1);
  ar.expectVariable("list");
  ioList(defs, ar);
  ar.closeBlock();
}

}  // namespace

// These public entry points bind the templates to an archive type, which also instantiates them
// here, as the templates are local to this unit.
void ReverbSource::read(ReverbSource& s, BinaryArchiveReader& ar) { ioSource(s, ar); }
void ReverbSection::read(ReverbSection& s, BinaryArchiveReader& ar) { ioSection(s, ar); }
void ReverbSection::readCurve(InterpolatedData& c, BinaryArchiveReader& ar) {
  curveRecord(c, ar);
}
void ReverbDefinition::SynthParams::read(ReverbDefinition& d, BinaryArchiveReader& ar) {
  ioSynth(d, ar);
}
void ReverbDefinition::ImpulseFile::read(ReverbDefinition& d, BinaryArchiveReader& ar) {
  ioImpulse(d, ar);
}
void ReverbDefinition::LegacyParams::read(ReverbDefinition& d, BinaryArchiveReader& ar) {
  ioLegacy(d, ar);
}
void ReverbDefinition::NumberCurve::read(KeyedCurve& k, BinaryArchiveReader& ar) {
  ioNumberCurve(k, ar);
}
void ReverbDefinition::TableSet::read(ReverbDefinition& d, BinaryArchiveReader& ar) {
  ioTableSet(d, ar);
}
void ReverbDefinition::readNumberCurveGroup(std::vector<KeyedCurve>& g, BinaryArchiveReader& ar) {
  ioGroup(g, ar);
}
void ReverbDefinition::read(ReverbDefinition& d, BinaryArchiveReader& ar) { ioDefinition(d, ar); }

void readReverbList(std::vector<ReverbDefinition>& defs, BinaryArchiveReader& ar) {
  ioList(defs, ar);
}
void readReverbBlock(std::vector<ReverbDefinition>& defs, BinaryArchiveReader& ar) {
  ioBlock(defs, ar);
}
void writeReverbBlock(std::vector<ReverbDefinition>& defs, BinaryArchiveWriter& ar) {
  ioBlock(defs, ar);
}
void readReverbBlockText(std::vector<ReverbDefinition>& defs, TextArchiveReader& ar) {
  ioBlock(defs, ar);
}
void readText(ReverbDefinition& d, TextArchiveReader& ar) { ioDefinition(d, ar); }
void writeBinary(ReverbDefinition& d, BinaryArchiveWriter& ar) { ioDefinition(d, ar); }

// ---------------------------------------------------------------------------------------------

bool ReverbSource::operator==(const ReverbSource& o) const {
  // Floats are compared exactly, so values that differ by rounding count as different, and a NaN
  // makes a source unequal even to itself.
  return name == o.name && P_dB == o.P_dB && room_size == o.room_size &&
         resampling_factor == o.resampling_factor && rv_duration == o.rv_duration &&
         envelope_decay_db == o.envelope_decay_db && predelay == o.predelay &&
         reflections_db == o.reflections_db && tone_control == o.tone_control;
}

bool ReverbSection::operator==(const ReverbSection& o) const {
  return times == o.times && amplitudes == o.amplitudes && chirpPowers == o.chirpPowers &&
         durations == o.durations && chirpTops == o.chirpTops && late == o.late &&
         spectra == o.spectra;
}

bool ReverbDefinition::operator==(const ReverbDefinition& o) const {
  // Fields of all kinds count, not just those the kind uses, so two definitions can differ in
  // fields that are not written for their kind. The room part is compared through the qualified
  // base operator, since == on the whole object would come back here.
  return name == o.name && id == o.id && kind == o.kind && reserved == o.reserved &&
         earlyGain == o.earlyGain && distanceOffset == o.distanceOffset &&
         spareFactor == o.spareFactor && durationExponent == o.durationExponent &&
         tapPositions == o.tapPositions && combDelays == o.combDelays &&
         filterOrder == o.filterOrder && filterCutoff == o.filterCutoff &&
         allpassDelays == o.allpassDelays && allpassGains == o.allpassGains &&
         impulseName == o.impulseName && channelDelays == o.channelDelays &&
         ReverbSynthRoom::operator==(o) && sources == o.sources;
}

bool ReverbSynthRoom::operator==(const ReverbSynthRoom& o) const {
  // A new room field has to be added here as well as in ioSynth or ioTableSet, or definitions that
  // differ in it alone compare equal.
  return earlyLevelDb == o.earlyLevelDb && frequencyMap == o.frequencyMap &&
         decayScale == o.decayScale && durationWeight == o.durationWeight &&
         spectra == o.spectra && sections == o.sections && refDuration == o.refDuration &&
         refRoomSize == o.refRoomSize && toneTimes == o.toneTimes &&
         tonePivots == o.tonePivots && toneSlopes == o.toneSlopes &&
         toneSlopeMin == o.toneSlopeMin && toneSlopeMax == o.toneSlopeMax &&
         toneDecayWeight == o.toneDecayWeight && synthRate == o.synthRate && seed == o.seed &&
         firstReflection == o.firstReflection;
}

}  // namespace vesk
