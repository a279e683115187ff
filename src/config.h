/* Build constants of the one configuration this program has.  The mesh and
 * table sizes come from the build system so that test builds can shrink
 * them; everything else is fixed here. */
#ifndef PCX_CONFIG_H
#define PCX_CONFIG_H

#ifndef PCX_PMGRID
#define PCX_PMGRID 1024
#endif
#ifndef PCX_MULTIPLEDOMAINS
#define PCX_MULTIPLEDOMAINS 64
#endif
#ifndef PCX_EWALD_EN
#define PCX_EWALD_EN 64
#endif
#ifndef PCX_MYMAXLOSBUFFER
#define PCX_MYMAXLOSBUFFER 4096
#endif

constexpr int PMGRID = PCX_PMGRID;
constexpr double ASMTH = 1.25;
constexpr double RCUT = 4.5;
constexpr int PLACEHIGHRESREGION = 1 + 2 + 16;
constexpr double ENLARGEREGION = 1.2;
constexpr int MULTIPLEDOMAINS = PCX_MULTIPLEDOMAINS;
constexpr int EWALD_EN = PCX_EWALD_EN;
constexpr int DENSITY_SPLIT_BY_TYPE = 1 + 2 + 16 + 32;
constexpr int FOF_PRIMARY_LINK_TYPES = 2;
constexpr int FOF_SECONDARY_LINK_TYPES = 1 + 16 + 32;
constexpr int MyMaxLosBuffer = PCX_MYMAXLOSBUFFER;

#endif
