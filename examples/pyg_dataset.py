"""Molecule graphs for PyTorch Geometric from `mol_to_graph_arrays`.

Each molecule of the ESOL set (`data/esol_labelled.csv`) becomes one
`torch_geometric.data.Data`: `x` the (atoms, 9) node features, `edge_index`
the (2, 2 * bonds) directed bond list and `edge_attr` the (2 * bonds, 4)
one-hot bond orders, with the measured log solubility as `y`. `torch.from_numpy`
wraps the arrays without a copy. A `DataLoader` then joins graphs into
batches, and one graph convolution with mean pooling shows a batch going
through a model.

Needs torch and torch_geometric. Run from the project root:

    python examples/pyg_dataset.py
"""

import csv
import pathlib

import torch
from torch_geometric.data import Data
from torch_geometric.loader import DataLoader
from torch_geometric.nn import GCNConv, global_mean_pool

import pirovex

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "esol_labelled.csv"


def molecule_graph(smiles, label):
    """One molecule as a PyG graph; the tensors share memory with the module's arrays."""
    node_feats, edge_index, edge_feats = pirovex.mol_to_graph_arrays(
        pirovex.PyMolGraph.from_smiles_rdkit(smiles))
    return Data(x=torch.from_numpy(node_feats), edge_index=torch.from_numpy(edge_index),
                edge_attr=torch.from_numpy(edge_feats), y=torch.tensor([label]), smiles=smiles)


def main():
    with DATA.open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    graphs = [molecule_graph(row["smiles"], float(row["log_solubility_mol_per_l"])) for row in rows]
    first = graphs[0]
    print(f"{len(graphs)} graphs; the first, {first.smiles}:")
    print(f"  x {tuple(first.x.shape)} {first.x.dtype}, edge_index {tuple(first.edge_index.shape)} "
          f"{first.edge_index.dtype}, edge_attr {tuple(first.edge_attr.shape)}")

    loader = DataLoader(graphs, batch_size=32, shuffle=True,
                        generator=torch.Generator().manual_seed(0))
    batch = next(iter(loader))
    print(f"one batch of {batch.num_graphs} graphs:")
    for name in ("x", "edge_index", "edge_attr", "y", "batch"):
        print(f"  {name:<10} {tuple(batch[name].shape)}")

    torch.manual_seed(0)
    convolution = GCNConv(in_channels=batch.num_node_features, out_channels=16)
    embedding = global_mean_pool(convolution(batch.x, batch.edge_index).relu(), batch.batch)
    print(f"GCN layer + mean pooling: {tuple(embedding.shape)} (one row per molecule)")


if __name__ == "__main__":
    main()
