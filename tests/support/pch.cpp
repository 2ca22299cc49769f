// The translation unit that builds the tests' precompiled header (see tavro_test_pch).
