// The wasm is inside this script (SINGLE_FILE). Emscripten 3.1.6 would still
// fetch() its own data: URL, which a page's Content-Security-Policy may
// forbid; here it is decoded and compiled with no fetch at all, as 3.1.69
// does by itself. findWasmBinary is 3.1.69's name for the data: URL.
Module['instantiateWasm'] = function (imports, receive) {
    const file = typeof findWasmBinary === 'function' ? findWasmBinary() : wasmBinaryFile;
    WebAssembly.instantiate(tryParseAsDataURI(file), imports).then(
        (output) => receive(output.instance, output.module),
        (reason) => {
            err('corvane-flash: the WebAssembly inside this script would not compile: ' + reason);
            abort(reason);
        });
    return {};
};
