// The JSON field tables of the sim-data records.
#pragma once

#include "pkg/base/record_json.h"
#include "pkg/simdata/records.h"

namespace kivo::simdata {

// Calls `f` with each JSON name and the field it belongs to. The overloads here share one
// signature, so the constraint is what picks the right table for a record. Tracks use this one
// too, as TrackMetadata is an alias of CarMetadata.
template <class R, class F>
requires base::FieldsOf<R, CarMetadata>
void VisitFields(R& r, F&& f) {
  f("id", r.Id);
  f("displayName", r.DisplayName);
  f("iracingPath", r.IracingPath);
}

template <class R, class F>
requires base::FieldsOf<R, SimMetadata>
void VisitFields(R& r, F&& f) {
  f("id", r.Id);
  f("displayName", r.DisplayName);
}

// The values are maps of records, whose own tables above describe the entries.
template <class R, class F>
requires base::FieldsOf<R, Metadata>
void VisitFields(R& r, F&& f) {
  f("cars", r.Cars);
  f("tracks", r.Tracks);
  f("sims", r.Sims);
}

template <class R, class F>
requires base::FieldsOf<R, IdLookupReqItem>
void VisitFields(R& r, F&& f) {
  f("type", r.Type);
  f("simId", r.SimId);
  f("id", r.Id);
}

template <class R, class F>
requires base::FieldsOf<R, IdLookupReqBody>
void VisitFields(R& r, F&& f) { f("ids", r.Ids); }

// The target's type sets the accepted range: "standardisedId" goes into a uint16, so 70000 or the
// text "1" is an error.
template <class R, class F>
requires base::FieldsOf<R, IdLookupRespItem>
void VisitFields(R& r, F&& f) {
  f("type", r.Type);
  f("simId", r.SimId);
  f("id", r.Id);
  f("standardisedId", r.StandardisedId);
}

template <class R, class F>
requires base::FieldsOf<R, IdLookupRespBody>
void VisitFields(R& r, F&& f) { f("ids", r.Ids); }

template <class R, class F>
requires base::FieldsOf<R, Season>
void VisitFields(R& r, F&& f) {
  f("year", r.Year);
  f("quarter", r.Quarter);
  f("name", r.Name);
}

template <class R, class F>
requires base::FieldsOf<R, RacingWeek>
void VisitFields(R& r, F&& f) {
  f("season", r.Season);
  f("week", r.Week);
  f("weeks", r.Weeks);
}

// The name "week" occurs at two levels: here it holds the whole record, and inside that the week's
// number.
template <class R, class F>
requires base::FieldsOf<R, RacingWeekAnswer>
void VisitFields(R& r, F&& f) { f("week", r.Week); }

template <class R, class F>
requires base::FieldsOf<R, SeasonData>
void VisitFields(R& r, F&& f) { f("seasonId", r.SeasonId); }

}  // namespace kivo::simdata
