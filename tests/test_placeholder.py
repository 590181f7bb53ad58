import os

def test_binary_exists():
    assert os.access(os.environ["TARVEL_BIN"], os.X_OK)
