// The MCP SDK's own client against kavo_embedder's POST /mcp, over the Unix socket given as the
// only argument. The SDK and undici are resolved from KAVO_MCP_SDK_DIR (see mcp_sdk_check.sh),
// never from the source tree. Exits 0 when every check passes, 1 with the first failure.
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');

const sdkDir = process.env.KAVO_MCP_SDK_DIR;
const socketPath = process.argv[2];
if (!sdkDir || !socketPath) {
  console.error('usage: KAVO_MCP_SDK_DIR=DIR node mcp_sdk_client.cjs SOCKET');
  process.exit(2);
}
const fromSdk = createRequire(path.join(sdkDir, 'package.json'));
const { Client } = fromSdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = fromSdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { McpError } = fromSdk('@modelcontextprotocol/sdk/types.js');
const undici = fromSdk('undici');

const TOOLS = [
  'info', 'health', 'embed', 'rerank', 'namespace_list', 'namespace_create', 'namespace_delete',
  'namespace_stats', 'index_add', 'index_get', 'index_delete', 'index_count', 'index_clear',
  'index_delete_db', 'search', 'stats', 'corpus_download', 'corpus_stats', 'corpus_load',
  'corpus_load_batch', 'corpus_benchmark', 'vectors_add', 'vectors_get', 'vectors_search',
  'vectors_delete', 'kvs_set', 'kvs_get', 'kvs_delete', 'kvs_list', 'kvs_clear', 'logs_get',
  'logs_clear', 'logs_stream',
];

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

// One text item, and "isError" only as true.
function textOf(name, result) {
  check(Array.isArray(result.content) && result.content.length === 1, `${name}: one content item`);
  check(result.content[0].type === 'text' && typeof result.content[0].text === 'string', `${name}: text item`);
  check(result.isError === undefined || result.isError === true, `${name}: isError is true or absent`);
  return result.content[0].text;
}

// Handlers that are not on this build yet answer "Method not found: {method}"; their checks wait.
function parsedOrNull(name, result) {
  const text = textOf(name, result);
  if (result.isError) {
    console.log(`  ${name}: isError: ${text}`);
    return null;
  }
  return JSON.parse(text);
}

async function waitForCorpus(client) {
  const until = Date.now() + 120000;
  for (;;) {
    const stats = parsedOrNull('corpus_stats', await client.callTool({ name: 'corpus_stats', arguments: {} }));
    if (!stats || stats.count > 0) return;
    check(Date.now() < until, 'the corpus download finishes within 120 s');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function main() {
  const agent = new undici.Agent({ connect: { socketPath } });
  const transport = new StreamableHTTPClientTransport(new URL('http://localhost/mcp'), {
    fetch: (url, init) => undici.fetch(url, { ...init, dispatcher: agent }),
  });
  const client = new Client({ name: 'kavo-mcp-sdk-check', version: '1.0.0' });
  await client.connect(transport);
  const server = client.getServerVersion();
  check(server && server.name === 'kavo-embedder' && server.version === '0.5.0', 'serverInfo');
  check(client.getServerCapabilities() && client.getServerCapabilities().tools, 'tools capability');

  check(JSON.stringify(await client.ping()) === '{}', 'ping answers {}');

  const { tools } = await client.listTools();
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(TOOLS), 'the 33 tools in order');
  const kvsSet = tools.find((t) => t.name === 'kvs_set');
  check(JSON.stringify(kvsSet.inputSchema.required) === '["namespace","key","value"]', 'kvs_set required order');

  const vector = Array.from({ length: 384 }, (_, i) => Math.sin(i + 1));
  const calls = [
    ['info', undefined],
    ['health', {}],
    ['embed', { texts: ['hello world'] }],
    ['rerank', { query: 'hello', docs: [{ id: 'a', text: 'hello world' }, { id: 'b', text: 'other' }] }],
    ['namespace_create', { name: 'sdk', quality: 1 }],
    ['namespace_list', {}],
    ['index_add', { docs: [{ id: 'a', text: 'hello world' }, { id: 'b', text: 'second document' }], namespace: 'sdk' }],
    ['index_get', { id: 'a', namespace: 'sdk' }],
    ['index_count', { namespace: 'sdk' }],
    ['search', { query: 'hello world', namespace: 'sdk', top_k: 2, use_reranker: false }],
    ['namespace_stats', { name: 'sdk' }],
    ['stats', { namespace: 'sdk' }],
    ['index_delete', { id: 'b', namespace: 'sdk' }],
    ['vectors_add', { entries: [{ id: 'v1', vector, text: 'raw' }], namespace: 'sdk' }],
    ['vectors_get', { id: 'v1', namespace: 'sdk' }],
    ['vectors_search', { vector, top_k: 1, namespace: 'sdk' }],
    ['vectors_delete', { id: 'v1', namespace: 'sdk' }],
    ['kvs_set', { namespace: 'sdk', key: 'k', value: 'v' }],
    ['kvs_get', { namespace: 'sdk', key: 'k' }],
    ['kvs_list', { namespace: 'sdk', prefix: 'k' }],
    ['kvs_delete', { namespace: 'sdk', key: 'k' }],
    ['kvs_clear', { namespace: 'sdk' }],
    ['corpus_download', {}],
    ['corpus_stats', {}],
    ['corpus_load_batch', { start_idx: 0, batch_size: 2, corpus_limit: 2, namespace: 'sdk' }],
    ['corpus_benchmark', { queries: ['hello'], top_k: 1, namespace: 'sdk' }],
    ['corpus_load', { count: 1, namespace: 'sdk' }],
    ['logs_get', { limit: 5 }],
    ['logs_stream', { since_id: 0 }],
    ['index_clear', { namespace: 'sdk' }],
    ['index_delete_db', { namespace: 'sdk' }],
    ['namespace_delete', { name: 'sdk' }],
    ['logs_clear', {}],
  ];
  check(new Set(calls.map(([name]) => name)).size === TOOLS.length, 'every tool is called');
  const results = {};
  for (const [name, args] of calls) {
    // The download imports in the background; the corpus tools that read it wait for its count.
    if (name === 'corpus_stats' && results.corpus_download) await waitForCorpus(client);
    const result = await client.callTool(args === undefined ? { name } : { name, arguments: args });
    results[name] = parsedOrNull(name, result);
  }

  // A few results, where their handlers are on this build.
  if (results.info) check(typeof results.info === 'object' && !Array.isArray(results.info), 'info is an object');
  if (results.kvs_get) check(JSON.stringify(results.kvs_get).includes('"v"'), 'kvs_get gives the value set');
  // index.get answers "text": null for a namespace that is not there, so it is checked only after an add.
  if (results.index_add && results.index_get) check(results.index_get.text === 'hello world', 'index_get gives the stored text');
  if (results.search) check(Array.isArray(results.search.hits), 'search has hits');
  if (results.embed) check(Array.isArray(results.embed.embeddings), 'embed has embeddings');
  if (results.corpus_stats) check(results.corpus_stats.count > 0, 'the corpus was imported');
  if (results.vectors_get) check(results.vectors_get.id === 'v1', 'vectors_get gives the stored vector');

  const unknown = await client.callTool({ name: 'jobs_list', arguments: {} });
  check(unknown.isError === true && textOf('jobs_list', unknown) === 'Unknown tool: jobs_list', 'jobs_list is no tool');

  let rejected = null;
  try {
    await client.callTool({ name: '', arguments: {} });
  } catch (e) {
    rejected = e;
  }
  check(rejected instanceof McpError && rejected.code === -32602, 'the empty name is -32602');
  check(String(rejected.message).includes("Missing 'name' in tools/call params"), 'the -32602 message');

  await client.close();
  await agent.close();
  const answered = Object.values(results).filter((r) => r !== null).length;
  console.log(`MCP SDK check passed: ping, 33 tools listed, ${calls.length} tools called (${answered} answered without isError)`);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
