pcx_add_mpi_test(io_block_table SOURCES io_block_table.cpp NPROCS 1 2)
pcx_add_mpi_test(io_catalogue_fields SOURCES io_catalogue_fields.cpp NPROCS 1)
pcx_add_process_test(io_hdf5_file SOURCES io_hdf5_file.cpp)

pcx_add_driver(io_stop_driver drivers/io_stop_driver.cpp)
pcx_add_process_test(io_file_stops SOURCES io_file_stops.cpp DEPENDS io_stop_driver)
target_compile_definitions(io_file_stops PRIVATE DRIVER="$<TARGET_FILE:io_stop_driver>")
