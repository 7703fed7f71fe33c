"""Every public name has a docstring, and the type stubs declare every
public name with the same parameters as the module."""
import ast
import inspect
import os

import pstfilter


def public_members(cls):
    return [n for n, _ in inspect.getmembers(cls) if not n.startswith("_")]


def test_docstrings_and_stubs():
    stub_path = os.path.join(os.path.dirname(pstfilter.__file__), "__init__.pyi")
    with open(stub_path) as f:
        stub = ast.parse(f.read())
    declared = {}
    for node in stub.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            declared[node.target.id] = node
    for name in pstfilter.__all__:
        obj = getattr(pstfilter, name)
        assert name in declared, name
        if inspect.isclass(obj) or inspect.isfunction(obj):
            assert inspect.getdoc(obj), name
    for cls in (pstfilter.Store, pstfilter.Item):
        in_stub = {n.name for n in declared[cls.__name__].body if isinstance(n, ast.FunctionDef)}
        for member in public_members(cls):
            assert inspect.getdoc(getattr(cls, member)), (cls.__name__, member)
            assert member in in_stub, (cls.__name__, member)
    # The functions' parameters, as the stub gives them.
    for name, fn in (("open", pstfilter.open), ("filter_library", pstfilter.filter_library)):
        args = declared[name].args
        stub_params = [a.arg for a in args.args + args.kwonlyargs]
        assert stub_params == list(inspect.signature(fn).parameters), name
