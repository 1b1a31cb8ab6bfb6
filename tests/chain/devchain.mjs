// Local EVM dev chain for tests and the local network: compiles the contracts in
// contracts/, starts ganache on 127.0.0.1, deploys the domain registry, the token, the
// faucet and the peer-management contract, funds the given wallets and prints one JSON
// line with the endpoint and the contract addresses. It then serves until SIGTERM or
// SIGINT (or, with --exit-on-stdin-close, until its standard input closes).
//
// Options (all optional):
//   --port N                 listen port (default 8545; 0 picks a free one)
//   --host ADDR              listen address (default 127.0.0.1; the local network uses its
//                            private bridge address so nodes in namespaces reach it)
//   --eth-fund 0xADDR,WEI    send ADDR native coin for gas from the deployer (repeatable)
//   --chain-id N             eth_chainId (default 1337)
//   --network-id N           net_version (default 1337)
//   --account 0xKEY,WEI      an extra funded account (repeatable)
//   --registrar 0xADDR       allowed to write the domain registry (repeatable)
//   --node-manager 0xADDR    node manager of the peer-management contract
//   --token-fund 0xADDR,N    give ADDR N token base units from the deployer (repeatable)
//   --instamine eager|strict ganache instamine mode (default eager)
//   --block-time S           mine a block every S seconds instead of one per transaction
//   --out FILE               also write the JSON to FILE (atomically)
//   --exit-on-stdin-close    stop when standard input reaches its end
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync, renameSync, existsSync, mkdirSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const contractsDir = join(here, "..", "..", "contracts");

// The deployer is ganache's well-known first deterministic development account. It only
// ever exists on this throw-away local chain.
const DEPLOYER_KEY = "0x4f3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d";
const ETHER = 10n ** 18n;
const TOKEN_SUPPLY = 1_000_000_000n * ETHER;
const FAUCET_FUND = 100_000_000n * ETHER;

function parseArgs(argv) {
  const o = {
    port: 8545, chainId: 1337, networkId: 1337, accounts: [], registrars: [], nodeManager: "",
    tokenFunds: [], ethFunds: [], host: "127.0.0.1", instamine: "eager", blockTime: 0, out: "", exitOnStdinClose: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value after ${a}`);
      return argv[++i];
    };
    switch (a) {
      case "--port": o.port = Number(next()); break;
      case "--chain-id": o.chainId = Number(next()); break;
      case "--network-id": o.networkId = Number(next()); break;
      case "--account": {
        const [key, wei] = next().split(",");
        if (!/^0x[0-9a-fA-F]{64}$/.test(key) || !wei) throw new Error(`bad --account ${key}`);
        o.accounts.push({ secretKey: key, balance: "0x" + BigInt(wei).toString(16) });
        break;
      }
      case "--registrar": o.registrars.push(checkAddress(next())); break;
      case "--node-manager": o.nodeManager = checkAddress(next()); break;
      case "--token-fund": {
        const [addr, amount] = next().split(",");
        o.tokenFunds.push({ addr: checkAddress(addr), amount: BigInt(amount) });
        break;
      }
      case "--eth-fund": {
        const [addr, wei] = next().split(",");
        if (!wei || !/^[0-9]+$/.test(wei)) throw new Error(`bad --eth-fund amount ${wei}`);
        o.ethFunds.push({ addr: checkAddress(addr), wei: BigInt(wei) });
        break;
      }
      case "--host": o.host = next(); break;
      case "--instamine": o.instamine = next(); break;
      case "--block-time": {
        o.blockTime = Number(next());
        if (!(o.blockTime >= 0)) throw new Error(`bad --block-time ${o.blockTime}`);
        break;
      }
      case "--out": o.out = next(); break;
      case "--exit-on-stdin-close": o.exitOnStdinClose = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

function checkAddress(a) {
  if (!/^0x[0-9a-fA-F]{40}$/.test(a)) throw new Error(`bad address ${a}`);
  return a.toLowerCase();
}

// Compiles every .sol file of contracts/; the output is cached in the temporary folder,
// keyed by the sources and the compiler version, because solc-js takes seconds.
function compile() {
  const solc = require("solc");
  const sources = {};
  for (const f of readdirSync(contractsDir).filter((f) => f.endsWith(".sol")).sort()) {
    sources[f] = { content: readFileSync(join(contractsDir, f), "utf8") };
  }
  const key = createHash("sha256").update(solc.version()).update(JSON.stringify(sources)).digest("hex");
  const cacheDir = join(tmpdir(), "quorvane-devchain-cache");
  const cacheFile = join(cacheDir, `${key.slice(0, 32)}.json`);
  if (existsSync(cacheFile)) return JSON.parse(readFileSync(cacheFile, "utf8"));

  const input = {
    language: "Solidity",
    sources,
    settings: {
      evmVersion: "shanghai",
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { "*": { "*": ["abi", "evm.bytecode.object", "evm.methodIdentifiers"] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors || []).filter((e) => e.severity === "error");
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  const out = {};
  for (const file of Object.keys(output.contracts)) {
    for (const [name, c] of Object.entries(output.contracts[file])) {
      out[name] = { abi: c.abi, bytecode: "0x" + c.evm.bytecode.object, methods: c.evm.methodIdentifiers };
    }
  }
  mkdirSync(cacheDir, { recursive: true });
  const tmp = `${cacheFile}.${process.pid}.tmp`;
  writeFileSync(tmp, JSON.stringify(out));
  renameSync(tmp, cacheFile);
  return out;
}

const word = (v) => BigInt(v).toString(16).padStart(64, "0");
const addrWord = (a) => a.slice(2).toLowerCase().padStart(64, "0");

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const compiled = compile();
  const ganache = require("ganache");

  const server = ganache.server({
    chain: { chainId: opts.chainId, networkId: opts.networkId },
    wallet: { accounts: [{ secretKey: DEPLOYER_KEY, balance: "0x" + (1_000_000n * ETHER).toString(16) }, ...opts.accounts] },
    miner: { instamine: opts.instamine, blockTime: opts.blockTime },
    logging: { quiet: true },
  });
  await server.listen(opts.port, opts.host);
  const port = server.address().port;
  const provider = server.provider;
  const rpc = (method, params = []) => provider.request({ method, params });
  const [deployer] = await rpc("eth_accounts");

  const waitReceipt = async (hash) => {
    for (let i = 0; i < 600; i++) {
      const r = await rpc("eth_getTransactionReceipt", [hash]);
      if (r) {
        if (r.status !== "0x1") throw new Error(`transaction ${hash} reverted`);
        return r;
      }
      await new Promise((res) => setTimeout(res, 50));
    }
    throw new Error(`no receipt for ${hash}`);
  };
  const send = async (to, data) =>
    waitReceipt(await rpc("eth_sendTransaction", [{ from: deployer, to, data, gas: "0x7a1200" }]));
  const deploy = async (name, args = "") => {
    const hash = await rpc("eth_sendTransaction", [{ from: deployer, data: compiled[name].bytecode + args, gas: "0x7a1200" }]);
    return (await waitReceipt(hash)).contractAddress;
  };
  const call = (contract, name, sig, args) => send(contract, "0x" + compiled[name].methods[sig] + args);

  const registry = await deploy("DomainRegistry");
  const token = await deploy("TovrToken", word(TOKEN_SUPPLY));
  const faucet = await deploy("TovrFaucet", addrWord(token));
  const managePeers = await deploy("ManagePeers");

  await call(token, "TovrToken", "transfer(address,uint256)", addrWord(faucet) + word(FAUCET_FUND));
  for (const r of opts.registrars) {
    await call(registry, "DomainRegistry", "setRegistrarNode(address,bool)", addrWord(r) + word(1));
  }
  if (opts.nodeManager) {
    await call(managePeers, "ManagePeers", "setNodeManager(address)", addrWord(opts.nodeManager));
  }
  for (const f of opts.ethFunds) {
    await waitReceipt(await rpc("eth_sendTransaction", [{ from: deployer, to: f.addr, value: "0x" + f.wei.toString(16) }]));
  }
  for (const f of opts.tokenFunds) {
    await call(token, "TovrToken", "transfer(address,uint256)", addrWord(f.addr) + word(f.amount));
  }

  // EIP-55 text through the chain's own Keccak-256 (web3_sha3), so no extra package.
  const checksum = async (a) => {
    const hex = a.slice(2).toLowerCase();
    const hash = (await rpc("web3_sha3", ["0x" + Buffer.from(hex, "utf8").toString("hex")])).slice(2);
    let out = "0x";
    for (let i = 0; i < 40; i++) out += parseInt(hash[i], 16) >= 8 ? hex[i].toUpperCase() : hex[i];
    return out;
  };

  const info = {
    rpc_url: `http://${opts.host}:${port}`,
    chain_id: opts.chainId,
    network_id: opts.networkId,
    deployer: await checksum(deployer),
    contracts: {
      registry: await checksum(registry),
      token: await checksum(token),
      faucet: await checksum(faucet),
      manage_peers: await checksum(managePeers),
    },
    accounts: await Promise.all((await rpc("eth_accounts")).map(checksum)),
    pid: process.pid,
  };
  const text = JSON.stringify(info);
  if (opts.out) {
    const tmp = `${opts.out}.${process.pid}.tmp`;
    writeFileSync(tmp, text + "\n");
    renameSync(tmp, opts.out);
  }
  process.stdout.write(text + "\n");

  const stop = async () => {
    try { await server.close(); } finally { process.exit(0); }
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  if (opts.exitOnStdinClose) {
    process.stdin.on("end", stop);
    process.stdin.on("error", stop);
    process.stdin.resume();
  }
}

main().catch((e) => {
  process.stderr.write(`[DEVCHAIN] ${e.stack || e}\n`);
  process.exit(1);
});
