/* Shared libraries are assembled from the subsystem archives; this unit only
   gives the linker a source of the target's own. */
typedef int zri_empty_unit;
