# `cmake --graphviz=graph.dot build` draws the components and the command only: the layers of the
# architecture, without tests, benchmarks, fuzz targets or outside libraries.
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATED_DEPENDENCIES FALSE)
set(GRAPHVIZ_IGNORE_TARGETS
    "_test$" "_bench$" "_fuzz$" "^stage_wall_test_support$" "^stage_wall_faults_support$"
    "^stage_wall_raw_http$"
    "^import_harness$" "^gateway_")
