/*
 * Maps a device model number to its display name by a linear scan of a fixed table; any number not
 * in the table, including the gaps between entries, gives "Unknown".
 */
#include "common/base/cvDefs.h"

namespace {

struct ModelRow {
    uint32_t model;
    const char* name;
};

constexpr ModelRow kModels[] = {
    {4, "Alder"},   {5, "Birch"},   {13, "Cedar"},   {14, "Dogwood"}, {15, "Elm"},   {16, "Fir"},
    {17, "Ginkgo"}, {18, "Hazel"},  {19, "Ivywood"}, {20, "Juniper"}, {21, "Kapok"}, {22, "Larch"},
    {23, "Maple"},  {24, "Nutmeg"}, {25, "Oakleaf"}, {26, "Pinyon"},
};

}  // namespace

extern "C" const char* cvDefs_GetModelName(uint32_t model) {
    for (const ModelRow& row : kModels) {
        if (row.model == model) return row.name;
    }
    return "Unknown";
}
