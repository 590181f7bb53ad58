import os


def test_binary_is_built():
    assert os.access(os.environ.get("TARVEL_BIN", "build/tarvel"), os.X_OK)
