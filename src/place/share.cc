#include "place/share.h"

#include "volume/file_cost.h"

namespace pako::place {

share_fit plan_share_fit(const plan_record& plan, const base::file_table& table,
                         const probe_result& volume) {
  share_fit fit;
  const int32_t disk = plan.plan_current_disk;
  uint64_t entries = 0, names = 0, files = 0;
  auto in_share = [&](uint32_t i) {
    return i < plan.plan_disk.size() && plan.plan_disk[i] == disk && table.pending(i);
  };
  for (uint32_t i = 0; i < table.count(); i++)
    if (in_share(i)) entries += volume::entry_bytes(table.name(i));
  const int64_t free = volume.free_bytes > INT64_MAX ? INT64_MAX
                                                      : static_cast<int64_t>(volume.free_bytes);
  volume::volume_model model = volume::model_of(volume.shape(), free, entries);
  if (plan.manifest) keep_manifest_room(&model);
  uint64_t units = 0;
  for (uint32_t i = 0; i < table.count(); i++) {
    if (!in_share(i)) continue;
    units += planned_units(plan, model, table, i);
    names += volume::name_cost(model, table.name(i));
    files++;
  }
  fit.need = units * model.quantum;
  fit.room = model.capacity * model.quantum;
  fit.fits = files == 0 || (units <= model.capacity && (model.names == UINT64_MAX ||
                                                        names <= model.names));
  return fit;
}

}  // namespace pako::place
