"""The options of the release's tests (tests/package/CMakeLists.txt gives
them), and the signed builds that the signature's tests start from."""
import pytest


def pytest_addoption(parser):
    parser.addoption("--signed-zip", help="package_signed_zip's folder: out/ZIP (the signed zip) and unpacked/, "
                                          "which it makes and the other tests of the signed zip read")


@pytest.fixture(scope="session")
def signed_builds(tmp_path_factory):
    """The release preset's Velbrin.exe and its copies signed by
    osslsigncode (signed_copies.sign), made once a run in its own folder."""
    from release_helpers import RELEASE, built_program
    from signed_copies import sign
    built_program()  # the build is there, or a failure says how to make it
    return sign(str(tmp_path_factory.mktemp("signed-builds")), RELEASE.program)
