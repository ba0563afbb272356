#include "disk/driver.h"
#include "disk/restore.h"
#include "disk/ud.h"
#include "disk/wpos.h"
#include "file/qzfile.h"
#include "file/qzsearch.h"

namespace Vidrel {
namespace qzfs {

namespace {

// A mounted driver gets its time sections; handles of the earlier mount are no longer valid.
void mounted(DriverParam* pdp)
{
    build_sections(pdp);
    qz_file_new_generation();
}

} // namespace

void qz_file_layer_register()
{
    static const QzFileLayerHooks hooks = {restore_fs41, restore_ud_area, mounted, change_work_pdp};
    qz_set_file_layer_hooks(&hooks);
}

} // namespace qzfs
} // namespace Vidrel
