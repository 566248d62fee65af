import { runStage } from "../sdk/src/stage";

runStage().catch((err) => console.error("[stage]", err));
