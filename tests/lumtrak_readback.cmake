# The HDF5 catalogues of run mode 3 on a short run in clumps, through the
# reader of the catalogue example (scripts/read_catalogues.py): it must pass
# them and fail on damaged copies.
pcx_add_process_test(lumtrak_readback SOURCES lumtrak_readback.cpp DEPENDS make_ics)
target_compile_definitions(lumtrak_readback PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
