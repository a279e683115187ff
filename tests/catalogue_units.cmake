# Every dataset of the group and subhalo catalogues, the grid and the
# sightlines at a = 0.5, converted with its own unit attributes, against the
# physical quantity recomputed from the snapshot of the same output.
pcx_add_process_test(catalogue_units SOURCES catalogue_units.cpp lumtrak_box.cpp DEPENDS make_ics)
target_compile_definitions(catalogue_units PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
