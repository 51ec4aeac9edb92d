// Node 20 lacks Promise.withResolvers, which the libp2p packages call.
// Loaded with `node --import ./polyfill.mjs`; does nothing on newer Node.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve
    let reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
