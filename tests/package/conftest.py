"""The options of the release's tests (tests/package/CMakeLists.txt gives them)."""


def pytest_addoption(parser):
    parser.addoption("--signed-zip", help="package_signed_zip's folder: out/ZIP (the signed zip) and unpacked/, "
                                          "which it makes and the other tests of the signed zip read")
