/*
 * Logs the masked encodings of both records, or of this one alone when the cast of the other gives
 * null, then leaves the verdict to TableRecord.
 */
#include "service/sync/modules/appearance/data.h"

#include "infrastructure/log/log.h"
#include "infrastructure/log/mask.h"

namespace talvex::service::sync::modules::appearance {

bool Data::Equal(const ifc::DataIFC& cache) const {
  const auto* k = fields::As<Data>(cache);
  TLOG_DEBUG("[Appearance Equal] core: {}", infrastructure::log::MaskWhole(Encode()));
  if (k != nullptr) TLOG_DEBUG("[Appearance Equal] target: {}", infrastructure::log::MaskWhole(k->Encode()));
  return TableRecord::Equal(cache);
}

}  // namespace talvex::service::sync::modules::appearance
