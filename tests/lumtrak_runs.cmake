# Subhalo and group catalogues of run mode 3 on 1 and 3 tasks against an
# independent computation from the snapshot's particles (numpy, h5py).
pcx_add_process_test(lumtrak_runs SOURCES lumtrak_runs.cpp lumtrak_box.cpp DEPENDS make_ics)
target_compile_definitions(lumtrak_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
